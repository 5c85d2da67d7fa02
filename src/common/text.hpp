// Text from outside: the one UTF-8 decoder, the one escaping rule for logs
// and terminals, and URL encoding.
#pragma once

#include <string>
#include <string_view>

namespace korvane::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at bytes[i] and advances i past it. Bytes that are
// not well-formed UTF-8 give U+FFFD, one per maximal ill-formed subsequence
// (the rule of Python's "replace" error handler). With `surrogates`, the
// three-byte forms of U+D800..U+DFFF are accepted (Python's "surrogatepass").
char32_t next_code_point(std::string_view bytes, std::size_t& i, bool surrogates = false);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// Bytes that may not be valid UTF-8 as valid UTF-8 (see next_code_point).
std::string utf8_lossy(std::string_view bytes);

// Text from outside made safe for one log line or a terminal: read as UTF-8
// (invalid bytes become U+FFFD); "\n", "\r", "\t" and backslash written as
// "\\n", "\\r", "\\t", "\\\\"; other C0 controls, DEL, C1 controls (an
// escape sequence starts with U+009B as well as ESC) and surrogates as
// "\\xNN" / "\\uNNNN". Everything else stays as it is.
std::string escape_for_log(std::string_view text);

// Percent-encoding of every byte but RFC 3986's unreserved characters.
std::string url_encode(std::string_view text);

}  // namespace korvane::text
