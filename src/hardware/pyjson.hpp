// JSON values to and from Python objects, for the saved files.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "hardware/saved_json.hpp"

namespace korvane::hardware {

// dict (insertion order), list, str, int, float, bool and None, as Python's
// json module reads them.
pybind11::object json_to_python(const Json& value);

// The reverse, as Python's json module writes them; a tuple is an array and a
// dataclass instance an object of its fields in declaration order. Other
// values raise TypeError; a float that is not finite raises ValueError.
Json python_to_json(pybind11::handle value);

// Parses a JSON text read from `path`; a text that does not parse raises
// json.JSONDecodeError.
Json parse_file_text(const std::string& text);

// Writes `value` to the file at `path` (an os.PathLike or str) in the saved
// files' layout, atomically; failures raise OSError with the path.
void write_saved_json(pybind11::handle path, const Json& value);

}  // namespace korvane::hardware
