// Reading and writing the saved files from Python.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "hardware/saved_json.hpp"
#include "py/json.hpp"

namespace korvane::hardware {

// The saved files' rules for Python values (see py::py_to_json): finite
// numbers only, dataclass instances as objects of their fields.
inline constexpr py::ToJsonRules kSavedJsonRules{true, true, "be saved"};

// Parses a JSON text read from `path`; a text that does not parse raises
// json.JSONDecodeError.
Json parse_file_text(const std::string& text);

// Writes `value` to the file at `path` (an os.PathLike or str) in the saved
// files' layout, atomically; failures raise OSError with the path.
void write_saved_json(pybind11::handle path, const Json& value);

}  // namespace korvane::hardware
