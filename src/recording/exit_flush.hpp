// Waiting for the frames still queued at the end of a session or of the
// process: the close and the interpreter's exit deliver them before they go
// on, and let the operator leave them with Ctrl-C.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/clock.hpp"
#include "recording/uploader.hpp"

namespace korvane::recording {

// Registers a live pool: at each of the interpreter's exit hooks every frame
// reserved on it so far is waited for (a Flush), then the images handed back
// are released. A child forked from this process forgets the pools.
void flush_at_exit(const std::shared_ptr<Uploader>& pool);

// A wait for the frames queued so far on some pools; frames behind a send
// that ran out of its deadline fail at once (uploader.hpp). Once the wait has
// lasted a moment with frames still to send, it says, once, how many and that
// Ctrl-C leaves them; give_up() then fails them all, each with its line.
class Flush {
 public:
  explicit Flush(std::vector<std::shared_ptr<Uploader>> pools);

  // Waits at most max, on any thread; true once every frame is sent or has
  // failed.
  bool wait(SteadyClock::duration max);

  // Seconds until the wait has lasted long enough to say what it waits for.
  double seconds_to_notice() const;
  // Says, once, how many frames are still to send, if any (the GIL held; a
  // KeyboardInterrupt raised meanwhile passes on).
  void notice();

  // Fails every frame not yet sent (each says so) and waits briefly for
  // their lines. Without the GIL.
  void give_up();

  // Waits on the caller's thread (GIL held) until every frame is done,
  // saying what it waits for when that takes a while. A Ctrl-C gives them
  // up, then its KeyboardInterrupt passes on.
  void wait_interruptibly();
  // The same for a wait of which the flush is a part: `step` waits (at most
  // its argument) for the whole and says whether it is done; the notice and
  // the giving up apply while `flushing()` holds.
  void wait_interruptibly(const std::function<bool(SteadyClock::duration)>& step,
                          const std::function<bool()>& flushing);

 private:
  struct Pool {
    std::shared_ptr<Uploader> uploader;
    std::uint64_t count;  // the turns handed out when the flush began
  };
  std::vector<Pool> pools_;
  SteadyClock::time_point notice_at_;
  bool noticed_ = false;
};

}  // namespace korvane::recording
