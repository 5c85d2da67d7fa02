/*
 * Decodes form-encoded query strings. query_of cuts the query out of a request target, and
 * parse_form splits it into fields at "&" and each field at its first "=". form_unescape then
 * decodes every kept key and value, turning "+" into a space and valid %XX escapes into bytes,
 * before text::utf8_lossy reads the result as UTF-8.
 */
#include "login/form.hpp"

#include "common/text.hpp"

namespace korvane::login {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_unescape(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return text::utf8_lossy(bytes);
}

std::string_view query_of(std::string_view target) {
  const auto hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  return target.substr(q + 1);
}

FormFields parse_form(std::string_view query) {
  FormFields fields;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = field.find('=');
    if (eq == std::string_view::npos || eq + 1 == field.size()) continue;
    fields[form_unescape(field.substr(0, eq))].push_back(form_unescape(field.substr(eq + 1)));
  }
  return fields;
}

}  // namespace korvane::login
