// JSON text in the form Python's json.dumps writes by default: ", " between
// members, ": " after keys, every character outside printable ASCII written
// as a \u escape (surrogate pairs above U+FFFF), floats as Python's repr.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace korvane::link {

using Json = nlohmann::ordered_json;

// The JSON text of `value` as json.dumps(value) gives it. Strings are read as
// UTF-8; bytes that are not valid UTF-8 are written as U+FFFD.
std::string python_json_dumps(const Json& value);

// Python's repr() of a float, as json.dumps writes it ("1.0", "1e+16",
// "NaN", "Infinity").
std::string python_float_repr(double value);

// str() of the Python value that json.loads would give for `value`: strings
// bare at the top level, containers in repr form ("['a', 'b']", "None",
// "True", "{'k': 1}").
std::string python_str(const Json& value);

}  // namespace korvane::link
