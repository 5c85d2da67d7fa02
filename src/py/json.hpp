// JSON values across the Python boundary, with json.dumps's rules for what
// can be written.
#pragma once

#include <pybind11/pybind11.h>

#include "common/json.hpp"

namespace korvane::py {

// What a caller accepts beyond json.dumps's own rules.
struct ToJsonRules {
  bool finite_only = false;      // NaN and infinities raise ValueError
  bool dataclasses = false;      // a dataclass instance is an object of its fields, in order
  const char* purpose = "send";  // "integer too large to <purpose>: ..."
};

// The JSON form of a Python value as json.dumps sees it: dict (keys str, int,
// float, bool or None), list, tuple, str, int, float, bool, None. Anything
// else raises TypeError ("Object of type X is not JSON serializable").
Json py_to_json(pybind11::handle value, const ToJsonRules& rules = {});

// The Python value json.loads would give.
pybind11::object json_to_py(const Json& value);

}  // namespace korvane::py
