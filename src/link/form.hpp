// Decoding of form-encoded query strings, as browsers send them in a GET.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::link {

// Key to its values, in the order they appeared.
using FormFields = std::map<std::string, std::vector<std::string>>;

// Bytes that may not be valid UTF-8 as valid UTF-8: every maximal ill-formed
// subsequence becomes one U+FFFD (the rule Python's "replace" handler follows).
std::string utf8_lossy(std::string_view bytes);

// One key or value: "+" is a space, "%XX" the byte XX (an escape that is not
// two hex digits stays as it is), the bytes read as UTF-8 (see utf8_lossy).
std::string form_unescape(std::string_view text);

// The query of a request target: after the first "?", up to any "#" (a "#"
// before the "?" leaves no query). Empty when there is none.
std::string_view query_of(std::string_view target);

// Fields are separated by "&" and split at their first "="; a field without
// "=" and a field whose value is empty (before decoding) are dropped.
FormFields parse_form(std::string_view query);

// Text from outside made safe to show on a terminal: control characters
// (C0, DEL and C1) become "\xNN" escapes; everything else stays.
std::string escape_terminal_controls(std::string_view utf8);

}  // namespace korvane::link
