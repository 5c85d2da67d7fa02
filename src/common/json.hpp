// JSON: the one reader of text that comes from outside, and the writer of
// text in the form Python's json.dumps gives.
//
// The reader takes text from outside: the browser, the
// hosted services and the saved files. It refuses text nested deeper or
// longer than its limits before any deep value is built, so nothing that
// copies, writes or frees a parsed value can run out of stack on it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::json {

using Json = nlohmann::ordered_json;

// Far above any message, reply or file of ours (they nest a few levels).
inline constexpr std::size_t kMaxDepth = 64;
// Far above any reply of the services; readers of other sources pass their own.
inline constexpr std::size_t kMaxBytes = 1024 * 1024;

struct Limits {
  std::size_t max_depth = kMaxDepth;  // arrays and objects open at once
  std::size_t max_bytes = kMaxBytes;  // length of the text
};

// Text that is not one JSON value within the limits: bad syntax, invalid
// UTF-8, empty input, a number out of range ("1e400"), too deep or too long.
struct ParseError : std::runtime_error {
  ParseError(const std::string& what, std::size_t position) : std::runtime_error(what), position(position) {}
  // 1-based byte offset of the fault (nlohmann's count: one past the last
  // byte read); 0 when the text is refused before reading (too long).
  std::size_t position;
};

// Parses one whole JSON text in UTF-8 (white space around it allowed). Never
// throws anything but ParseError (and std::bad_alloc).
Json parse(std::string_view text, const Limits& limits = {});

// The same, with every failure as nullopt.
std::optional<Json> try_parse(std::string_view text, const Limits& limits = {}) noexcept;

// --- writing, in Python's forms ---------------------------------------------------
// JSON text in the form Python's json.dumps writes by default: ", " between
// members, ": " after keys, every character outside printable ASCII written
// as a \u escape (surrogate pairs above U+FFFF), floats as Python's repr.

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

}  // namespace korvane::json

namespace korvane {

// The JSON value type and the writers, as the rest of the code names them.
using Json = json::Json;
using json::python_float_repr;
using json::python_json_dumps;
using json::python_str;

}  // namespace korvane
