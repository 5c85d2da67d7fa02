/*
 * Decodes UTF-8 one code point at a time with next_code_point, which the other functions drive in
 * a loop. utf8_lossy copies the original bytes of each well-formed sequence and writes U+FFFD for
 * each ill-formed one. escape_for_log re-encodes each decoded code point with append_utf8 unless
 * it has to be escaped. Each decode step advances the caller's index by at least one byte, so
 * every loop terminates. url_encode works on raw bytes and does not decode.
 */
#include "common/text.hpp"

#include <cstdio>

namespace korvane::text {

namespace {

// The allowed range of the second byte of a sequence led by `lead`
// (Unicode's table of well-formed UTF-8 byte sequences).
bool second_byte_ok(unsigned char lead, unsigned char b, bool surrogates) {
  // Each lead byte sets its own limits. E0 and F0 rule out overlong forms, and F4 rules out code
  // points above U+10FFFF. ED rules out the surrogate range unless surrogates are allowed, since
  // ED A0 would start U+D800.
  if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
  if (lead == 0xED && !surrogates) return b >= 0x80 && b <= 0x9F;
  if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
  if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
  return b >= 0x80 && b <= 0xBF;
}

// C0, C1, F5..FF and bare continuation bytes 80..BF all give 0, so each decodes to one replacement
// and advances one byte.
int sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;  // never a lead byte
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& i, bool surrogates) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const int len = sequence_length(lead);
  if (len == 1) {
    ++i;
    return lead;
  }
  if (len == 0) {
    ++i;
    return kReplacement;
  }
  // Take continuation bytes as long as they fit; a sequence cut short is
  // replaced as a whole and decoding resumes at the byte that broke it.
  char32_t cp = lead & (0x7F >> len);
  int taken = 1;
  // The loop also stops at the end of s. For example, E2 82 at the end gives taken 2, moves i by 2
  // and yields one U+FFFD for both bytes.
  while (taken < len && i + taken < s.size()) {
    const auto b = static_cast<unsigned char>(s[i + taken]);
    const bool ok = taken == 1 ? second_byte_ok(lead, b, surrogates) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    cp = (cp << 6) | (b & 0x3F);
    ++taken;
  }
  i += taken;
  return taken == len ? cp : kReplacement;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (next_code_point(s, i) == kReplacement) {
      append_utf8(out, kReplacement);
    } else {
      // A well-formed sequence is copied byte for byte from s rather than re-encoded.
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i, true);
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || (cp >= 0xD800 && cp < 0xE000)) {
      char buf[12];
      std::snprintf(buf, sizeof buf, cp < 0x100 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace korvane::text
