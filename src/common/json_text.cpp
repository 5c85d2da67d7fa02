/*
 * Writes nlohmann ordered_json values as text in three Python forms. python_json_dumps gives
 * json.dumps's default output, python_str gives str() of the loaded value, and python_float_repr
 * gives a float's repr. write and repr each recurse once per nesting level. Both decode strings
 * code point by code point with next_code_point and print every float through python_float_repr.
 */
#include "common/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/text.hpp"

namespace korvane::link {

namespace {

// Strings as Python hands them over: lone surrogates come in their
// three-byte form ("surrogatepass").
char32_t next_code_point(const std::string& text, std::size_t& i) { return text::next_code_point(text, i, true); }

using text::append_utf8;

// The mask keeps the low 16 bits, so each call writes exactly a backslash, u and four lowercase
// hex digits.
void append_u_escape(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFF);
  out += buf;
}

void write_string(std::string& out, const std::string& s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // next_code_point moves i past the decoded bytes; it is the loop's only advance.
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, static_cast<unsigned>(0xD800 | (v >> 10)));
      append_u_escape(out, static_cast<unsigned>(0xDC00 | (v & 0x3FF)));
    }
  }
  out += '"';
}

void write(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    // Kept apart from the signed case so an unsigned value above INT64_MAX is printed whole.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += python_float_repr(v.get<double>()); return;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        write_string(out, it.key());
        out += ": ";
        write(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

// A text holding ' and no " is quoted with ", so it's gives "it's". Otherwise single quotes are
// used, and any ' inside is escaped.
std::string repr_string(const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = next_code_point(s, i);
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      append_utf8(out, cp);
    }
  }
  out += quote;
  return out;
}

std::string repr(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // Lowercase nan and inf are Python's float repr, where the JSON writer says NaN and
      // Infinity.
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return python_float_repr(d);
    }
    case Json::value_t::string: return repr_string(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += repr(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += repr_string(it.key()) + ": " + repr(it.value());
      }
      return out + "}";
    }
    // Integers and unsigned values fall here, and their JSON digits are also their Python repr.
    default: {
      std::string out;
      write(out, v);
      return out;
    }
  }
}

}  // namespace

// Lays out to_chars's shortest digits by Python's rule: positional for a decimal exponent in [-4,
// 16), scientific otherwise. 0.0001 is "1e-04", exponent -4, giving "0.0001". 1e-05 stays "1e-05",
// and 2.5e16 gives "2.5e+16".
std::string python_float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: [-]d[.ddd]e(+|-)XX
  bool negative = false;
  std::size_t pos = 0;
  if (sci[0] == '-') negative = true, pos = 1;
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
  } else if (exponent < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      // 1200.0 is "1.2e+03", with digits 12 and int_len 4, so it is padded to "1200.0".
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return out;
}

std::string python_json_dumps(const Json& value) {
  std::string out;
  write(out, value);
  return out;
}

// A top-level string is returned as its own bytes, unquoted.
std::string python_str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return repr(value);
}

}  // namespace korvane::link
