/*
 * Parses outside JSON text into an ordered nlohmann value within a byte limit and a depth limit,
 * and writes values back as Python's json.dumps, repr and str would. parse refuses over-long text,
 * then runs nlohmann's event parser with BoundedBuilder. BoundedBuilder passes each event to
 * nlohmann's tree builder but stops at the first array or object opened past max_depth. How the
 * parse stopped picks the ParseError message and position. The writers recurse once per nesting
 * level and print floats through python_float_repr.
 */
#include "common/json.hpp"

#include "common/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace korvane::json {

namespace {

// Builds the value as nlohmann's own reader does, and stops the parse as soon
// as an array or object would open past the depth limit.
class BoundedBuilder {
 public:
  BoundedBuilder(Json& root, std::size_t max_depth) : dom_(root, /*allow_exceptions=*/false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  // enter runs first, so no container is made past the limit, and a false return makes sax_parse
  // return false. With max_depth 64, the 64th nested bracket passes and the 65th is refused.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& e) {
    error_ = e.what();
    position_ = position;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }
  std::size_t position() const { return position_; }

 private:
  bool enter() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
  std::size_t position_ = 0;
};

// The 1-based offset of the bracket that opens level max_depth + 1 (the text
// is known to reach it before any syntax error).
std::size_t too_deep_position(std::string_view text, std::size_t max_depth) {
  // Counts brackets outside strings only; a backslash inside a string skips the next byte, so an
  // escaped quote does not end it. With max_depth 1 and text [[1]], the bracket at index 1 takes
  // depth to 2, and 2 is returned.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i + 1;
    } else if (c == ']' || c == '}') {
      // The guard keeps a stray closing bracket from wrapping depth below zero.
      if (depth > 0) --depth;
    }
  }
  return text.size();
}

}  // namespace

Json parse(std::string_view text, const Limits& limits) {
  // Checked before any reading; position 0 says nothing was read.
  if (text.size() > limits.max_bytes) {
    throw ParseError("JSON text of " + std::to_string(text.size()) + " bytes is longer than the limit of " +
                         std::to_string(limits.max_bytes),
                     0);
  }
  Json root;
  BoundedBuilder builder(root, limits.max_depth);
  bool ok = false;
  try {
    // sax_parse's default strict mode needs the text to be one value with only white space after
    // it.
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // nlohmann reports through parse_error; anything it throws instead is
    // still text we cannot take.
    throw ParseError(e.what(), 0);
  }
  if (ok) return root;
  // A depth refusal does not go through parse_error, so the position comes from rescanning the
  // text.
  if (builder.too_deep()) {
    throw ParseError("JSON text nested deeper than " + std::to_string(limits.max_depth) + " levels",
                     too_deep_position(text, limits.max_depth));
  }
  throw ParseError(builder.error().empty() ? "invalid JSON text" : builder.error(), builder.position());
}

std::optional<Json> try_parse(std::string_view text, const Limits& limits) noexcept {
  try {
    return parse(text, limits);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace korvane::json

// --- writing, in Python's forms ---------------------------------------------------

namespace korvane::json {

namespace {

// Strings as Python hands them over: lone surrogates come in their
// three-byte form ("surrogatepass").
char32_t next_code_point(const std::string& text, std::size_t& i) { return text::next_code_point(text, i, true); }

using text::append_utf8;

void append_u_escape(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFF);
  out += buf;
}

void write_string(std::string& out, const std::string& s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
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
    // Signed and unsigned are kept apart so values above INT64_MAX print exactly.
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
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
    // These kinds have no JSON text and are written as null.
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; return;
  }
}

// Uses single quotes unless the text holds ' and no ", as Python's repr chooses: it's becomes
// "it's". Controls and DEL become \xNN, and other code points, non-ASCII included, are copied as
// UTF-8.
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
      // Python's repr of a float writes these in lowercase, unlike json.dumps.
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
    default: {
      std::string out;
      write(out, v);
      return out;
    }
  }
}

}  // namespace

// Takes the shortest round-trip digits from to_chars and lays them out as Python's repr does:
// positional for a decimal exponent in [-4, 16), scientific otherwise. 123.5 is "1.235e+02", with
// digits 1235 and exponent 2, so "123.5". 100.0 gives digits 1 and "100.0", and 1e16 stays
// "1e+16".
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
    // %02d pads the exponent to two digits as Python does: e-05, e+16.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
  } else if (exponent < 0) {
    // 0.00123 has exponent -3, so it is "0." then two zeros then 123.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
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

// Only a top-level string is bare; strings inside containers are quoted by repr.
std::string python_str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return repr(value);
}

}  // namespace korvane::json
