// Outside JSON text through the bounded reader, then every way the system
// writes a value it read: json.dumps form, str() form, status messages, log
// lines. A value that was read writes back to text that reads the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/text.hpp"
#include "webrtc/control_protocol.hpp"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  korvane::text::escape_for_log(std::string(text));
  const std::optional<json::Json> value = json::try_parse(text);
  if (!value) return 0;
  const std::string dumped = json::python_json_dumps(*value);
  json::python_str(*value);
  webrtc::status_message("idle", *value);
  webrtc::json_truthy(*value);
  // Strings may have held invalid UTF-8 escapes no further than U+FFFD, so a
  // second round is exact.
  const std::optional<json::Json> again = json::try_parse(dumped, {json::kMaxDepth, dumped.size()});
  if (!again) __builtin_trap();
  if (json::python_json_dumps(*again) != dumped) __builtin_trap();
  return 0;
}
