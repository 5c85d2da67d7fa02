#include "py/runtime.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include "common/clock.hpp"
#include "common/log.hpp"

namespace korvane::py {

namespace {

std::atomic<bool> g_exiting{false};
std::atomic<bool> g_final_hooks{false};
// Threads between their check of g_exiting and being done with the
// interpreter (holding the GIL, or having scheduled a pending call). One still
// waiting for the GIL when finalization starts would be ended by the
// interpreter in the middle of its call, so the exit waits for them (see
// install_runtime_hooks).
std::atomic<int> g_taking_gil{0};

struct TakingGil {
  TakingGil() { g_taking_gil.fetch_add(1); }
  ~TakingGil() { leave(); }
  void leave() {
    if (counted_) g_taking_gil.fetch_sub(1);
    counted_ = false;
  }
  bool counted_ = true;
  TakingGil(const TakingGil&) = delete;
  TakingGil& operator=(const TakingGil&) = delete;
};

[[noreturn]] void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The interpreter's main thread (PyThread_get_thread_ident()), where the exit
// and finalization run.
std::atomic<unsigned long> g_main_thread{0};

std::mutex g_hooks_mutex;
std::vector<std::function<void()>>* g_hooks = new std::vector<std::function<void()>>();  // never freed

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// References handed back by threads without the GIL, waiting for a thread
// that holds it. Never freed: threads of ours may still hand back while the
// process ends.
struct HandedBack {
  std::mutex mutex;
  std::vector<Py_buffer*> views;
  std::vector<PyObject*> objects;
};
HandedBack* g_handed_back = new HandedBack();
std::atomic<bool> g_anything_handed_back{false};
std::atomic<bool> g_release_call_scheduled{false};

int release_pending_call(void*) {
  g_release_call_scheduled.store(false);
  release_handed_back();
  return 0;
}

// Asks the interpreter to run release_handed_back() on its main thread at the
// next moment it holds the GIL, unless it is asked already.
void schedule_release() {
  if (g_release_call_scheduled.exchange(true)) return;
  TakingGil taking;                   // no pending call may be added once the exit has passed
  if (interpreter_exiting()) return;  // stays "scheduled": nothing is scheduled any more
  if (Py_AddPendingCall(&release_pending_call, nullptr) != 0) {
    g_release_call_scheduled.store(false);  // the interpreter's queue is full: the next hand-back asks again
  }
}

void run_exit_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    hooks = *g_hooks;
  }
  for (auto& hook : hooks) {
    try {
      hook();
    } catch (pyb::error_already_set& e) {
      e.discard_as_unraisable("korvane exit hook");
    } catch (...) {
      log_debug("An exit hook failed: " + current_error_text());
    }
  }
}

// In a child forked while threads of ours ran: what they were doing (taking
// the GIL, handing references back) does not go on here, and a lock one of
// them held stays held. The child starts afresh; what was handed back is left
// alone (the child's copies of those objects live on).
void after_fork_in_child() {
  g_main_thread.store(PyThread_get_thread_ident());  // the child's only thread: its main one from now on
  g_taking_gil.store(0);
  g_handed_back = new HandedBack();
  g_anything_handed_back.store(false);
  g_release_call_scheduled.store(false);
}

}  // namespace

bool interpreter_exiting() { return g_exiting.load() || finalizing(); }

bool interpreter_finalizing() { return finalizing(); }

bool exit_hooks_final() { return g_final_hooks.load(); }

bool holds_gil() {
  if (interpreter_exiting() && PyThread_get_thread_ident() != g_main_thread.load()) return false;
  return PyGILState_Check() != 0;
}

void retake_gil(PyThreadState* state) {
  TakingGil taking;
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // The interpreter is ending this thread. The unwind must not finish (a
    // forced unwind that is caught and not rethrown aborts when its handler
    // ends), so the thread parks inside the handler, no longer counted.
    taking.leave();
    park_forever();
  }
}

bool with_gil(const std::function<void()>& fn) {
  if (holds_gil()) {
    fn();
    return true;
  }
  TakingGil taking;  // before the check: the exit either sees us or we see it
  if (interpreter_exiting()) return false;
  std::optional<pyb::gil_scoped_acquire> gil;
  try {
    gil.emplace();
  } catch (abi::__forced_unwind&) {
    taking.leave();  // ended by the interpreter while waiting for the GIL (see retake_gil)
    park_forever();
  }
  fn();
  return true;
}

void drop_reference(pyb::object&& obj) {
  if (!obj) return;
  pyb::object local = std::move(obj);
  if (holds_gil()) return;  // local's destructor runs with the GIL
  {
    std::lock_guard<std::mutex> lock(g_handed_back->mutex);
    g_handed_back->objects.push_back(local.release().ptr());
  }
  g_anything_handed_back.store(true);
  schedule_release();
}

void release_buffer(std::unique_ptr<Py_buffer> view) {
  if (!view || !view->obj) return;
  if (holds_gil()) {
    PyBuffer_Release(view.get());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_handed_back->mutex);
    g_handed_back->views.push_back(view.release());
  }
  g_anything_handed_back.store(true);
  schedule_release();
}

std::shared_ptr<pyb::object> share(pyb::object obj) {
  return std::shared_ptr<pyb::object>(new pyb::object(std::move(obj)), [](pyb::object* p) {
    drop_reference(std::move(*p));
    delete p;
  });
}

void release_handed_back() {
  if (!g_anything_handed_back.load()) return;
  // Once finalization has begun, what the objects would run on release
  // (deallocators, weakref callbacks) may meet a half-torn-down interpreter.
  if (finalizing()) return;
  std::vector<Py_buffer*> views;
  std::vector<PyObject*> objects;
  {
    std::lock_guard<std::mutex> lock(g_handed_back->mutex);
    views.swap(g_handed_back->views);
    objects.swap(g_handed_back->objects);
    g_anything_handed_back.store(false);
  }
  // A release may run Python code (a deallocator, a weakref callback); an
  // exception the caller has pending survives it.
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* pending = PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
#endif
  for (Py_buffer* v : views) {
    PyBuffer_Release(v);
    delete v;
  }
  for (PyObject* o : objects) Py_DECREF(o);
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(pending);
#else
  PyErr_Restore(type, value, trace);
#endif
}

void on_interpreter_exit(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_hooks->push_back(std::move(fn));
}

void install_runtime_hooks() {
  g_main_thread.store(pyb::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());
  pthread_atfork(nullptr, nullptr, &after_fork_in_child);
  // threading._register_atexit runs before the interpreter joins non-daemon
  // threads and before atexit; it is where concurrent.futures drains its pools.
  auto threading = pyb::module_::import("threading");
  threading.attr("_register_atexit")(pyb::cpp_function([] {
    run_exit_hooks();
    release_handed_back();
  }));
  // atexit callbacks run just before finalization starts: from here on our
  // threads keep away from the GIL.
  pyb::module_::import("atexit").attr("register")(pyb::cpp_function([] {
    g_final_hooks.store(true);
    run_exit_hooks();
    release_handed_back();
    g_exiting.store(true);
    // Threads that got past the check before it are let through the GIL now,
    // not after finalization has started (bounded, should one of them hang).
    if (g_taking_gil.load() > 0) {
      WithoutGil released;
      const auto give_up = SteadyClock::now() + std::chrono::seconds(2);
      while (g_taking_gil.load() > 0 && SteadyClock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // What they handed back meanwhile.
    release_handed_back();
  }));
}

}  // namespace korvane::py
