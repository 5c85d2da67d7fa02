/*
 * Runs a caller-supplied wait in slices of at most kSignalPollInterval with the GIL released,
 * taking the GIL back between slices to check for signals so that a long wait still honours
 * Ctrl-C; interruptible_sleep is such a wait whose step only sleeps and never reports done.
 */
#include "py/wait.hpp"

#include <algorithm>
#include <thread>

#include "common/clock.hpp"
#include "py/runtime.hpp"

namespace korvane::py {

namespace pyb = pybind11;

bool wait_interruptibly(const std::function<bool(SteadyClock::duration)>& step, std::optional<double> timeout) {
  const bool limited = timeout.has_value();
  const auto deadline = limited ? SteadyClock::now() + to_duration(std::max(0.0, *timeout))
                                : SteadyClock::time_point::max();
  for (;;) {
    SteadyClock::duration slice = kSignalPollInterval;
    // The slice is clamped to zero: with 30 ms left it is 30 ms, and past the deadline it is 0, so
    // step still gets one last chance before the timeout returns false.
    if (limited) slice = std::max(SteadyClock::duration::zero(), std::min(slice, deadline - SteadyClock::now()));
    const bool done = without_gil([&] { return step(slice); });
    if (done) return true;
    if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
    if (limited && SteadyClock::now() >= deadline) return false;
  }
}

void interruptible_sleep(double seconds) {
  wait_interruptibly(
      [](SteadyClock::duration max) {
        std::this_thread::sleep_for(max);
        return false;
      },
      seconds);
}

}  // namespace korvane::py
