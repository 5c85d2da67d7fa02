/*
 * Decodes URL query strings into form fields and makes text fit for UTF-8 and for a terminal.
 * parse_form splits a query into name and value pairs, and form_unescape decodes '+' and percent
 * escapes in each one. utf8_lossy then repairs the bytes, replacing each ill-formed sequence.
 * escape_terminal_controls writes C0, DEL and UTF-8-encoded C1 control characters as \xNN, so
 * shown text cannot drive the terminal.
 */
#include "link/form.hpp"

#include <cstdio>

namespace korvane::link {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Returns -1 for any character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The allowed range of the second byte of a sequence led by `lead`
// (Unicode's table of well-formed UTF-8 byte sequences).
bool second_byte_ok(unsigned char lead, unsigned char b) {
  if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
  if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
  if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
  if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
  return b >= 0x80 && b <= 0xBF;
}

// Returns 0 for continuation bytes (0x80–0xBF), C0, C1 and F5–FF, so a stray byte of that kind
// gets one replacement of its own.
int sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;  // never a lead byte
}

}  // namespace

// Copies well-formed sequences unchanged and writes one replacement for each bad one. For example,
// "\xE2\x82A" gives one replacement followed by "A", and a trailing "\xE2\x82" also gives one
// replacement.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const int len = sequence_length(lead);
    if (len == 1) {
      out += s[i++];
      continue;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes as long as they fit; a sequence cut short is
    // replaced as a whole and decoding resumes at the byte that broke it.
    int taken = 1;
    while (taken < len && i + taken < s.size()) {
      const auto b = static_cast<unsigned char>(s[i + taken]);
      const bool ok = taken == 1 ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++taken;
    }
    if (taken == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += taken;
  }
  return out;
}

// Example: "a%2Bb+c" gives "a+b c". A '%' not followed by two hex digits, such as "%G1" or a
// trailing "%4", is kept as it stands. The decoded bytes are then repaired as UTF-8.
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
  return utf8_lossy(bytes);
}

std::string_view query_of(std::string_view target) {
  // The fragment is cut off first, so a '?' after '#' does not start a query: "/x?a=1#f" gives
  // "a=1", and "/x#?a" gives an empty query.
  const auto hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  return target.substr(q + 1);
}

// Splits on '&' and then on the first '='. Pieces with no '=' or with an empty value are skipped,
// and an empty name is kept. Repeated names collect their values in order: "a=1&a=2&b=&c" gives a
// with ["1", "2"] and nothing else. Names and values are decoded after splitting, so an encoded
// "%26" or "%3D" never splits a field.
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

std::string escape_terminal_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // 0x100 lies outside the byte range, so it marks "copy this byte as is".
    unsigned code = 0x100;  // not a control
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        code = next;
        ++i;
      }
    }
    if (code == 0x100) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", code);
      out += buf;
    }
  }
  return out;
}

}  // namespace korvane::link
