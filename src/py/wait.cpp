#include "py/wait.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <thread>

#include "common/clock.hpp"

namespace korvane::py {

namespace pyb = pybind11;

namespace {

[[noreturn]] void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Takes the GIL back after a step. A daemon thread (a Python thread left
// waiting here when the program ends) must not run Python again once the
// interpreter shuts down: before 3.14 the interpreter ends such a thread from
// inside PyEval_RestoreThread by unwinding its stack, and unwinding through
// our frames and pybind11's drops Python references without the GIL (a crash
// at exit) or leaves a destructor (an abort). Such a thread stays parked,
// holding nothing, until the process ends, as newer interpreters do.
void retake_gil(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

}  // namespace

bool wait_interruptibly(const std::function<bool(SteadyClock::duration)>& step, std::optional<double> timeout) {
  const bool limited = timeout.has_value();
  const auto deadline = limited ? SteadyClock::now() + to_duration(std::max(0.0, *timeout)) : SteadyClock::time_point::max();
  for (;;) {
    SteadyClock::duration slice = kSignalPollInterval;
    if (limited) slice = std::max(SteadyClock::duration::zero(), std::min(slice, deadline - SteadyClock::now()));
    bool done;
    PyThreadState* state = PyEval_SaveThread();
    try {
      done = step(slice);
    } catch (...) {
      retake_gil(state);
      throw;
    }
    retake_gil(state);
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
