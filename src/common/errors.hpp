// Error types shared by the plain C++ code. The Python layer turns each into
// the Python exception of the same name.
#pragma once

#include <stdexcept>
#include <string>

namespace korvane {

// Becomes Python's built-in TimeoutError.
struct TimeoutError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Becomes Python's ValueError.
struct ValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Becomes OSError (or its errno subclass, such as PermissionError or
// OSError(EADDRINUSE)) with the given errno and text.
struct OSError : std::runtime_error {
  OSError(int err, const std::string& what) : std::runtime_error(what), error_number(err) {}
  int error_number;
};

// Becomes AssertionError; an empty text gives an AssertionError without a message.
struct AssertionError : std::logic_error {
  explicit AssertionError(const std::string& what = "") : std::logic_error(what) {}
};

}  // namespace korvane
