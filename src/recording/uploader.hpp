// The upload pool: frames are turned into records and sent with one Flight
// DoPut each, in the background. The workers encode frames, several at a
// time; one sender thread makes the DoPuts, one at a time and in submission
// order: every frame gets a turn number when it is submitted and is sent only
// when its turn comes. A worker lets go of a frame's images as soon as they
// are encoded (what that means for a Python image is the image's owner's
// business: it is handed back to the caller's thread, see common/image.hpp).
//
// A flush (the episode's end, the close, the interpreter's exit) waits for
// the frames queued so far: once a send has run out of its deadline, and
// until one succeeds again, the frames it waits for fail at once, each with
// its line, so that a server that stopped answering costs it one deadline,
// not one per frame. A flush that is given up (Ctrl-C) fails every frame not
// yet sent, each with its line, and cancels the send in progress (whose frame
// may have reached the server already: its line says so).
//
// The bytes that queued uploads hold (the images of frames waiting for a
// worker, the records waiting to be sent) have a limit: a frame that would go
// over it is not queued but fails at once, so that a recording server that
// stops taking frames cannot make the process grow without end.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/image.hpp"
#include "flight/client.hpp"
#include "recording/frame.hpp"

namespace korvane::recording {

// Submitting to a pool that was shut down.
struct PoolClosed : std::runtime_error {
  PoolClosed() : std::runtime_error("cannot schedule new futures after shutdown") {}
};

// When frames given up at Ctrl-C were left (see Uploader::abandon_all).
inline constexpr char kAtCtrlC[] = "at Ctrl-C";

// The limit of the upload backlog: about 18 s of three 640x480 cameras at
// 30 frames per second, the bytes of their JPEG files.
inline constexpr std::size_t kBacklogLimit = std::size_t{256} << 20;

class Uploader : public std::enable_shared_from_this<Uploader> {
 public:
  struct Options {
    int workers = 4;
    std::chrono::milliseconds deadline{30000};    // of each DoPut
    std::vector<std::string> path{"robot_data"};  // the DoPut's path descriptor
    // Prints one line of the upload's report; called on any thread, must not throw.
    std::function<void(const std::string&)> print;
  };

  // The result of one submitted upload: true when the frame was written and
  // the call ended without error.
  using Handle = std::shared_future<bool>;

  // Creates the Flight client (nothing is sent yet) and starts the workers.
  // Throws std::invalid_argument for a location the client cannot use.
  static std::shared_ptr<Uploader> create(const flight::Location& location, std::string user_id, Options options);
  ~Uploader();

  const std::string& user_id() const { return user_id_; }

  // Queues the frame; returns at once. Throws PoolClosed after close(). A
  // frame that does not fit in the backlog is dropped: its line is printed
  // ("Error sending data: ...") and its handle is already done, with false.
  Handle submit(Frame frame);

  // The backlog's limit in bytes (kBacklogLimit unless changed).
  std::size_t backlog_limit() const;
  void set_backlog_limit(std::size_t bytes);

  // The record of a frame, built on the calling thread.
  flight::RecordBatch convert(const Frame& frame) const;

  // Sending a frame on the calling thread, in turn with the queued ones:
  // reserve() a turn, wait_turn() until it comes (or abandon() it), then
  // send_in_turn() with the record or the conversion's error text; returns
  // the upload's result and passes the turn on.
  std::uint64_t reserve();
  bool wait_turn(std::uint64_t turn, SteadyClock::duration max);
  void abandon(std::uint64_t turn);
  bool send_in_turn(std::uint64_t turn, const std::optional<flight::RecordBatch>& record, const std::string& error,
                    bool episode_end);

  // Turns handed out so far; wait_sent(n, ...) is true once every frame with
  // a turn below n has been sent or has failed.
  std::uint64_t reserved() const;
  bool wait_sent(std::uint64_t count, SteadyClock::duration max);

  // The frames with a turn below count are waited for by a flush (see the
  // top of this file).
  void drain(std::uint64_t count);
  // Fails every frame with a turn below reserved() that is not sent yet,
  // each with the line "Error sending data: not sent: left behind " + when,
  // and cancels the send in progress (its frame's line: "cancelled " + when
  // + "; it may have reached the recording server" once all of it was
  // written); returns once they are all reported, or after max.
  bool abandon_all(const std::string& when, SteadyClock::duration max);
  // Whether frames were ever given up kAtCtrlC.
  bool left_at_ctrl_c() const;
  // Turns passed so far: the frames below it were sent or have failed.
  std::uint64_t sent() const;

  // The pool was made by the process this one was forked from: its threads
  // do not run here, so it must be neither waited for nor touched (not even
  // its lock, which one of them may have held at the fork).
  bool inherited() const;

  // The deadline of each send.
  std::chrono::milliseconds deadline() const { return options_.deadline; }

  // Takes no more frames; queued ones still run, then the workers end.
  void close();
  bool closed() const;
  bool wait_workers_done(SteadyClock::duration max);

 private:
  struct Job {
    std::uint64_t turn;
    Frame frame;
    std::size_t bytes = 0;  // counted in the backlog
    std::promise<bool> result;
  };
  // A converted frame waiting for its turn.
  struct Converted {
    std::optional<flight::RecordBatch> record;
    std::string error;
    bool episode_end = false;
    std::size_t bytes = 0;  // counted in the backlog
    std::promise<bool> result;
  };

  Uploader(const flight::Location& location, std::string user_id, Options options);
  void work();
  void send();
  bool sender_done() const;  // with mutex_ held
  // Why the frame of this turn fails without being sent, if it does (with
  // mutex_ held).
  std::optional<std::string> given_up(std::uint64_t turn) const;
  void print(const std::string& line) const;
  void pass_turn(std::uint64_t turn);  // with mutex_ held
  // A queued upload now holds `now` bytes instead of `before` (with mutex_
  // held); true when the backlog drained from a size worth giving back to
  // the system.
  bool rebalance(std::size_t before, std::size_t now);

  const std::string user_id_;
  const Options options_;
  // Used only by the frame whose turn it is (cancelled by abandon_all).
  // Never destroyed in a forked child: that would call into the parent's gRPC.
  std::unique_ptr<flight::FlightClient> client_;

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;  // a job was queued, or the pool closed
  std::condition_variable turn_cv_;  // the turn moved on, a frame was converted, or a thread ended
  std::deque<Job> queue_;
  std::map<std::uint64_t, Converted> converted_;  // by turn
  int converting_ = 0;
  std::uint64_t next_turn_ = 0;  // the next turn to hand out
  std::uint64_t turn_ = 0;       // the turn that may send now
  std::set<std::uint64_t> abandoned_;
  bool closed_ = false;
  int threads_alive_ = 0;  // workers and the sender
  std::size_t backlog_limit_ = kBacklogLimit;
  std::size_t backlog_bytes_ = 0;
  std::size_t backlog_peak_ = 0;     // the most held since memory was last given back
  std::uint64_t drain_until_ = 0;    // turns below it are waited for by a flush
  std::uint64_t abandon_until_ = 0;  // turns below it fail unsent
  std::string abandon_when_;         // "at Ctrl-C", ...
  bool left_at_ctrl_c_ = false;      // frames were given up kAtCtrlC
  bool stalled_ = false;             // the last send ran out of its deadline, none succeeded since
  bool sending_ = false;             // a send is in progress
  const pid_t owner_pid_;
};

}  // namespace korvane::recording
