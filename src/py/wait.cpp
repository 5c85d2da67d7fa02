#include "py/wait.hpp"

#include <algorithm>
#include <thread>

#include "common/clock.hpp"

namespace korvane::py {

namespace pyb = pybind11;
using std::chrono::steady_clock;

bool wait_interruptibly(const std::function<bool(steady_clock::duration)>& step, std::optional<double> timeout) {
  const bool limited = timeout.has_value();
  const auto deadline = limited ? steady_clock::now() + to_duration(std::max(0.0, *timeout)) : steady_clock::time_point::max();
  for (;;) {
    steady_clock::duration slice = kSignalPollInterval;
    if (limited) slice = std::max(steady_clock::duration::zero(), std::min(slice, deadline - steady_clock::now()));
    // The GIL is taken back in plain code, not in a destructor: a daemon
    // thread that comes back while the interpreter shuts down is ended by
    // the interpreter right there, which unwinds the stack, and unwinding out
    // of a destructor would abort the process.
    bool done;
    PyThreadState* state = PyEval_SaveThread();
    try {
      done = step(slice);
    } catch (...) {
      PyEval_RestoreThread(state);
      throw;
    }
    PyEval_RestoreThread(state);
    if (done) return true;
    if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
    if (limited && steady_clock::now() >= deadline) return false;
  }
}

void interruptible_sleep(double seconds) {
  wait_interruptibly(
      [](steady_clock::duration max) {
        std::this_thread::sleep_for(max);
        return false;
      },
      seconds);
}

}  // namespace korvane::py
