// Waits on the caller's thread that release the GIL and stay interruptible.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include "common/clock.hpp"

namespace korvane::py {

// The longest stretch a caller's thread waits before it looks for signals.
inline constexpr std::chrono::milliseconds kSignalPollInterval{100};

// Waits until step() reports done, or until timeout (seconds) has passed;
// absent timeout waits without limit. step(max) is called with the GIL
// released and must wait at most `max` and return whether the awaited thing
// happened. Between steps the GIL is taken to run PyErr_CheckSignals(): an
// exception raised by a signal handler (KeyboardInterrupt) is thrown as
// pybind11::error_already_set. Must be called with the GIL held.
// Returns true when done, false on time-out.
bool wait_interruptibly(const std::function<bool(SteadyClock::duration)>& step, std::optional<double> timeout);

// The same for a condition variable: waits until pred() holds (tested under
// the mutex). The mutex is never held while the GIL is being taken.
template <class Pred>
bool wait_interruptibly(std::mutex& m, std::condition_variable& cv, Pred pred, std::optional<double> timeout) {
  return wait_interruptibly(
      [&](SteadyClock::duration max) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, max, pred);
      },
      timeout);
}

// time.sleep(seconds), with the GIL released and Ctrl-C honoured.
void interruptible_sleep(double seconds);

}  // namespace korvane::py
