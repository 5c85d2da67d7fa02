// Errors across the Python boundary.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

namespace korvane::py {

// Registers the translation of korvane's C++ error types (common/errors.hpp)
// into Python exceptions. Called once by the package body.
void register_error_translators();

// The Python exception object for a C++ exception, with the GIL held:
// a pybind11::error_already_set gives back the very exception object that was
// raised (so an error raised on one thread reaches the caller as the same
// object); korvane's error types and std exceptions give new exceptions of
// the matching Python type.
pybind11::object exception_object(std::exception_ptr error);

// The C++ exception being handled, as a Python error translated as
// exception_object does. Call in a catch block, with the GIL held.
pybind11::error_already_set error_in_flight();

// Re-raises a stored error on the calling thread (GIL held). Used where a
// Python-facing call returns the error of work that ran on another thread.
[[noreturn]] void rethrow(std::exception_ptr error);

// "Type: message" of a Python error, without the traceback; the type alone
// when its message is empty or str() of it fails.
std::string error_text(pybind11::handle type, pybind11::handle value);

// Python text from bytes that may not be valid UTF-8 (invalid sequences
// become U+FFFD), for text that came from outside.
pybind11::str utf8_lossy(const std::string& bytes);

}  // namespace korvane::py
