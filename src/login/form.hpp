// Decoding of form-encoded query strings, as browsers send them in a GET.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::login {

// Key to its values, in the order they appeared.
using FormFields = std::map<std::string, std::vector<std::string>>;

// One key or value: "+" is a space, "%XX" the byte XX (an escape that is not
// two hex digits stays as it is), the bytes read as UTF-8 (see text::utf8_lossy).
std::string form_unescape(std::string_view text);

// The query of a request target: after the first "?", up to any "#" (a "#"
// before the "?" leaves no query). Empty when there is none.
std::string_view query_of(std::string_view target);

// Fields are separated by "&" and split at their first "="; a field without
// "=" and a field whose value is empty (before decoding) are dropped.
FormFields parse_form(std::string_view query);

}  // namespace korvane::login
