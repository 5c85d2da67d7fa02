// The saved set-up files: their exact JSON layout, and writes that never
// leave a half-written file behind.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace korvane::hardware {

using Json = nlohmann::ordered_json;

// The layout of ports.json and setup.json: two-space indent, ": " between key
// and value, plain ASCII (\uXXXX escapes in lower case, surrogate pairs above
// the BMP), "/" unescaped, no line break after the closing brace.
std::string dump_saved_json(const Json& value);

// A JSON text that does not parse (bad syntax, invalid UTF-8, empty input, a
// number out of range, nested deeper than json::kMaxDepth, longer than
// kMaxSavedJsonBytes).
struct JsonParseError : std::runtime_error {
  JsonParseError(const std::string& what, std::size_t position) : std::runtime_error(what), position(position) {}
  std::size_t position;  // byte offset of the fault
};

// The longest saved file read; ours are a few kilobytes.
inline constexpr std::size_t kMaxSavedJsonBytes = 16 * 1024 * 1024;

// Parses a whole JSON text in UTF-8, any layout; throws JsonParseError and
// nothing else (but std::bad_alloc).
Json parse_saved_json(const std::string& text);

// A file operation that failed, with the errno it failed with.
struct FileError : std::runtime_error {
  FileError(int err, const std::string& what, std::string path)
      : std::runtime_error(what), error_number(err), path(std::move(path)) {}
  int error_number;
  std::string path;
};

// Replaces the file at `path` with `content` atomically: the text goes to a
// new file in the same folder, is flushed to disk, and is then renamed over
// the old file. On failure the temporary file is removed and the old file is
// left as it was; throws FileError. A new file gets the usual mode
// (0666 less the umask), a replaced one keeps its mode. A symbolic link at
// `path` is followed: the file it points to is replaced. The temporary file
// is named after the file and the writing process (".setup.json.PID.N.tmp");
// the ones of processes that ended while writing are removed on the way.
void write_file_atomically(const std::string& path, const std::string& content);

// For tests: called after each chunk written to the temporary file; a throw
// there behaves like a failed write.
void set_write_hook_for_tests(std::function<void(std::size_t written)> hook);

}  // namespace korvane::hardware
