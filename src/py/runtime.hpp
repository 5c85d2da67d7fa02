// Life-cycle helpers for threads that meet the interpreter: releasing the GIL
// and taking it back, Python references let go of on threads of ours, and the
// interpreter's exit.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace korvane::py {

namespace pyb = pybind11;

// True once the interpreter has begun to shut down (atexit handlers ran, or
// finalization started). From then on a thread of ours must not take the GIL.
bool interpreter_exiting();

// True once finalization has started: Python code can no longer be relied on.
bool interpreter_finalizing();

// True once the exit's last round of hooks (see on_interpreter_exit) has
// begun: work handed to threads of ours from then on is not waited for by
// any hook, so whoever hands it over waits for it.
bool exit_hooks_final();

// True when the calling thread holds the GIL. Once the interpreter is
// exiting, only its main thread may (PyGILState_Check() says yes on every
// thread once finalization has deleted its thread-state key).
bool holds_gil();

// Takes the GIL back on a thread that released it with PyEval_SaveThread().
// The thread counts as taking the GIL while it waits, so that the exit lets it
// through before finalization starts. A thread the interpreter ends while it
// waits (before 3.14 it unwinds the thread's stack from inside
// PyEval_RestoreThread, which through our frames and pybind11's would drop
// Python references without the GIL or leave a destructor: a crash or an
// abort at exit) stays parked, holding nothing, until the process ends, as
// newer interpreters do.
void retake_gil(PyThreadState* state);

// Releases the GIL for its scope; takes it back with retake_gil(). Every place
// that lets go of the GIL on a caller's thread uses this (not pybind11's
// gil_scoped_release, whose destructor would abort at exit). Construct with
// the GIL held.
class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  ~WithoutGil() { retake_gil(state_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

  // Runs fn with the GIL held again, then releases it again (also when fn throws).
  template <class F>
  decltype(auto) holding_gil(F&& fn) {
    struct Again {
      PyThreadState*& state;
      ~Again() { state = PyEval_SaveThread(); }
    };
    retake_gil(state_);
    Again again{state_};
    return std::forward<F>(fn)();
  }

 private:
  PyThreadState* state_;
};

// fn() with the GIL released (see WithoutGil).
template <class F>
decltype(auto) without_gil(F&& fn) {
  WithoutGil released;
  return std::forward<F>(fn)();
}

// Runs fn with the GIL held, from any thread. When the calling thread already
// holds the GIL, fn runs at once. When the interpreter is exiting, fn does not
// run and the result is false. Exceptions of fn pass through (the GIL is
// released first). Only for calling Python: a reference is let go of with
// drop_reference().
bool with_gil(const std::function<void()>& fn);

// Lets go of a Python reference on any thread. With the GIL it is dropped at
// once; on a thread without it, the reference is handed back: it is dropped
// by a thread that holds the GIL anyway, never by one that would take the GIL
// just for that (see release_handed_back). No-op for an empty object.
void drop_reference(pyb::object&& obj);

// The same for a buffer view (PyObject_GetBuffer), which is released with
// PyBuffer_Release; takes ownership of the heap-allocated view.
void release_buffer(std::unique_ptr<Py_buffer> view);

// A Python object shared with C++ code that may let go of it on any thread
// (the reference is dropped as drop_reference does).
std::shared_ptr<pyb::object> share(pyb::object obj);

// Drops every reference handed back so far. Called with the GIL held on the
// caller's thread at its next call into us (where images come in, and where
// the upload client waits or closes), and through a pending call
// (Py_AddPendingCall) that the interpreter runs on its main thread the next
// time it holds the GIL. What is still handed back when the interpreter exits
// is dropped by the exit hook; what is handed back once finalization has
// begun is left alone (the process is ending).
void release_handed_back();

// Registers fn to run on the main thread, with the GIL held, when the
// interpreter shuts down: first where Python joins the workers of its thread
// pools (after the main thread's last statement, before the non-daemon
// threads are joined), then again in the atexit handlers (after those
// threads, and after the atexit handlers registered later than korvane's
// import), just before finalization. A hook typically releases the GIL and
// waits for work of ours to end.
void on_interpreter_exit(std::function<void()> fn);

// Sets up the hooks above; called once by the package body.
void install_runtime_hooks();

}  // namespace korvane::py
