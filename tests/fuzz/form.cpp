// Form decoding of a login callback's query: the target, its query, the
// fields, and the name as it is shown on the terminal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "login/form.hpp"

using namespace korvane::login;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const FormFields fields = parse_form(query_of(text));
  for (const auto& [key, values] : fields) {
    if (values.empty()) __builtin_trap();  // a key is only there with a value
    for (const auto& v : values) korvane::text::escape_for_log(v);
  }
  // Decoding always yields valid UTF-8, so a second pass changes nothing.
  const std::string once = form_unescape(text);
  if (korvane::text::utf8_lossy(once) != once) __builtin_trap();
  korvane::text::escape_for_log(text);
  return 0;
}
