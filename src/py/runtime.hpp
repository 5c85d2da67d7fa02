// Life-cycle helpers for threads of ours that meet the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <utility>

namespace korvane::py {

namespace pyb = pybind11;

// True once the interpreter has begun to shut down (atexit handlers ran, or
// finalization started). From then on a thread of ours must not take the GIL.
bool interpreter_exiting();

// Runs fn with the GIL held, from any thread. When the calling thread already
// holds the GIL, fn runs at once. When the interpreter is exiting, fn does not
// run and the result is false. Exceptions of fn pass through (the GIL is
// released first).
bool with_gil(const std::function<void()>& fn);

// Drops a Python reference from any thread: under the GIL when it can be had,
// otherwise the reference is leaked (the interpreter is going away anyway).
void drop_reference(pyb::object&& obj);

// A Python object shared with C++ code that may drop its last reference on
// any thread (the reference is dropped as drop_reference does).
std::shared_ptr<pyb::object> share(pyb::object obj);

// Registers fn to run on the main thread, with the GIL held, when the
// interpreter shuts down, before atexit handlers and before finalization, at
// the point where Python joins the workers of its thread pools. A hook
// typically releases the GIL and waits for work of ours to end.
void on_interpreter_exit(std::function<void()> fn);

// Sets up the hooks above; called once by the package body.
void install_runtime_hooks();

}  // namespace korvane::py
