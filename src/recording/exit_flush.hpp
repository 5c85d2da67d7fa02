// Waiting for the frames still queued at the end of a session or of the
// process: the close and the interpreter's exit deliver them before they go
// on, and let the operator leave them with Ctrl-C.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "recording/uploader.hpp"

namespace korvane::recording {

// Registers a live pool: at each of the interpreter's exit hooks every frame
// reserved on it so far is waited for (a Flush), then the images handed back
// are released. A child forked from this process forgets the pools.
//
// Frames are waited for until they are sent or have failed when they were
// logged before the exit began (its first hook), or during it by a thread
// Python waits for at exit (the main thread, non-daemon threads). Those logged
// during the exit by other threads (daemon ones), or after its last hook began
// (by atexit handlers that run after it), are waited for at most one budget
// in all (the uploads' deadline, or korvane.grpc_client._EXIT_LATE_WAIT
// seconds), counted from the end of the last hook's wait for the others;
// then they fail, each with its line. One exit says at most once what it
// waits for; after a Ctrl-C has left the frames, it waits for no more.
void flush_at_exit(const std::shared_ptr<Uploader>& pool);

// Runs fn at the start of each exit hook, before it waits for any frame, on
// the main thread with the GIL held (one step: a later call replaces it).
void before_exit_waits(void (*fn)());

// Called after a frame was queued on the pool: once the exit has begun, notes
// whether the logging thread is one Python waits for, or waits (on that
// thread: nothing else does) for a frame logged after the last hook began,
// within the budget above (a Ctrl-C leaves the frames and passes on). True
// when it waited.
bool logged_during_exit(const std::shared_ptr<Uploader>& pool);

// A wait for the frames queued so far on some pools; frames behind a send
// that ran out of its deadline fail at once (uploader.hpp). Once the wait has
// lasted a moment with frames still to send, it says, once, how many and that
// Ctrl-C leaves them; give_up() then fails them all, each with its line.
class Flush {
 public:
  // `noticed`, when given, is shared by flushes that say what they wait for
  // once between them (those of one exit).
  explicit Flush(std::vector<std::shared_ptr<Uploader>> pools, std::atomic<bool>* noticed = nullptr);
  // Waits for the frames below counts[i] on pools[i].
  Flush(std::vector<std::shared_ptr<Uploader>> pools, const std::vector<std::uint64_t>& counts,
        std::atomic<bool>* noticed);

  // Waits at most max, on any thread; true once every frame is sent or has
  // failed.
  bool wait(SteadyClock::duration max);

  // Seconds until the wait has lasted long enough to say what it waits for.
  double seconds_to_notice() const;
  // Says, once, how many frames are still to send, if any (the GIL held; a
  // KeyboardInterrupt raised meanwhile passes on).
  void notice();
  // The notice says that a dataset export waits for the frames too.
  void before_export();

  // Fails every frame not yet sent (each says so, and when: "at Ctrl-C", ...)
  // and waits briefly for their lines. Without the GIL.
  void give_up(const std::string& when);

  // Waits on the caller's thread (GIL held) until every frame is done,
  // saying what it waits for when that takes a while. A Ctrl-C gives them
  // up, then its KeyboardInterrupt passes on.
  void wait_interruptibly();
  // The same for a wait of which the flush is a part: `step` waits (at most
  // its argument) for the whole and says whether it is done; the notice
  // applies while `flushing()` holds, and a Ctrl-C gives the frames up when
  // `leaving()` says so (called once, before they are given up; when absent,
  // flushing() decides).
  void wait_interruptibly(const std::function<bool(SteadyClock::duration)>& step, const std::function<bool()>& flushing,
                          const std::function<bool()>& leaving = nullptr);

 private:
  void add(std::shared_ptr<Uploader> pool, std::uint64_t count);  // waits for the frames below count

  struct Pool {
    std::shared_ptr<Uploader> uploader;
    std::uint64_t count;  // the turns handed out when the flush began
  };
  std::vector<Pool> pools_;
  SteadyClock::time_point notice_at_;
  std::atomic<bool> own_noticed_{false};
  std::atomic<bool>* noticed_;
  bool before_export_ = false;
};

}  // namespace korvane::recording
