// Reading the caller's values: numpy's types and text compared as text.
#pragma once

#include <pybind11/pybind11.h>

namespace korvane::py {

// numpy's types, looked up on first use (importing numpy). Kept for the life
// of the process (numpy is never unloaded), so never released.
struct NumpyTypes {
  pybind11::object ndarray, integer, floating, bool_;
};
const NumpyTypes& numpy_types();

// True when value is a numpy array. Never imports numpy: while numpy is not
// loaded nothing can be an array.
bool is_ndarray(pybind11::handle value);

// isinstance(value, type); a failing check raises.
bool is_instance(pybind11::handle value, const pybind11::object& type);

// True when value is a str equal to the ASCII text.
bool is_str_equal(pybind11::handle value, const char* text);

}  // namespace korvane::py
