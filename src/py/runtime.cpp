#include "py/runtime.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>
#include "common/clock.hpp"

namespace korvane::py {

namespace {

std::atomic<bool> g_exiting{false};
// Threads of ours between their check of g_exiting and giving the GIL back.
// One still waiting for the GIL when finalization starts would be ended by
// the interpreter in the middle of its call (inside a destructor, that is
// std::terminate), so the exit waits for them (see install_runtime_hooks).
std::atomic<int> g_taking_gil{0};

struct TakingGil {
  TakingGil() { g_taking_gil.fetch_add(1); }
  ~TakingGil() { g_taking_gil.fetch_sub(1); }
  TakingGil(const TakingGil&) = delete;
  TakingGil& operator=(const TakingGil&) = delete;
};
std::mutex g_hooks_mutex;
std::vector<std::function<void()>>* g_hooks = new std::vector<std::function<void()>>();  // never freed

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

void run_exit_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    hooks.swap(*g_hooks);
  }
  for (auto& hook : hooks) {
    try {
      hook();
    } catch (pyb::error_already_set& e) {
      // An interrupt during the drain: stop draining and let shutdown go on.
      e.discard_as_unraisable("korvane exit hook");
    } catch (...) {
    }
  }
}

}  // namespace

bool interpreter_exiting() { return g_exiting.load() || finalizing(); }

bool with_gil(const std::function<void()>& fn) {
  if (PyGILState_Check()) {
    fn();
    return true;
  }
  TakingGil taking;  // before the check: the exit either sees us or we see it
  if (interpreter_exiting()) return false;
  pyb::gil_scoped_acquire gil;
  fn();
  return true;
}

void drop_reference(pyb::object&& obj) {
  if (!obj) return;
  pyb::object local = std::move(obj);
  if (PyGILState_Check()) return;  // local's destructor runs with the GIL
  TakingGil taking;
  if (interpreter_exiting()) {
    local.release();  // leak: taking the GIL now could stop this thread for good
    return;
  }
  pyb::gil_scoped_acquire gil;
  local = pyb::object();
}

std::shared_ptr<pyb::object> share(pyb::object obj) {
  return std::shared_ptr<pyb::object>(new pyb::object(std::move(obj)), [](pyb::object* p) {
    drop_reference(std::move(*p));
    delete p;
  });
}

void on_interpreter_exit(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_hooks->push_back(std::move(fn));
}

void install_runtime_hooks() {
  // threading._register_atexit runs before the interpreter joins non-daemon
  // threads and before atexit; it is where concurrent.futures drains its pools.
  auto threading = pyb::module_::import("threading");
  threading.attr("_register_atexit")(pyb::cpp_function([] { run_exit_hooks(); }));
  // atexit callbacks run just before finalization starts: from here on our
  // threads keep away from the GIL.
  pyb::module_::import("atexit").attr("register")(pyb::cpp_function([] {
    run_exit_hooks();
    g_exiting.store(true);
    // Threads that got past the check before it are let through the GIL now,
    // not after finalization has started (bounded, should one of them hang).
    if (g_taking_gil.load() > 0) {
      pyb::gil_scoped_release release;
      const auto give_up = SteadyClock::now() + std::chrono::seconds(2);
      while (g_taking_gil.load() > 0 && SteadyClock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }));
}

}  // namespace korvane::py
