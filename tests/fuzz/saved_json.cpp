// A saved set-up file as read from disk: parsed, written back in the saved
// layout, and read again to the same value. Only the invalid-JSON error may
// come out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hardware/saved_json.hpp"

using namespace korvane::hardware;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json value;
  try {
    value = parse_saved_json(text);
  } catch (const JsonParseError& e) {
    if (e.position > text.size() + 1) __builtin_trap();
    return 0;
  }
  const std::string saved = dump_saved_json(value);
  Json again;
  try {
    again = parse_saved_json(saved);
  } catch (const JsonParseError&) {
    __builtin_trap();
  }
  if (again != value) __builtin_trap();
  return 0;
}
