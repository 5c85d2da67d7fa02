/*
 * Checks parse_form and query_of against browser-form decoding. '+' and %XX decode to bytes, and
 * invalid UTF-8 becomes one U+FFFD per bad byte; malformed escapes stay literal and empty values
 * are dropped. Repeated keys collect their values in order, and only '&' separates pairs. query_of
 * gives the text after the first '?' up to any '#', and nothing when a '#' comes first.
 */
#include "login/form.hpp"

#include <gtest/gtest.h>

using namespace korvane::login;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

// In "%FF%C3", 0xFF cannot start a UTF-8 sequence and 0xC3 lacks its continuation byte, so each
// becomes one replacement character.
TEST(Form, DecodesLikeABrowserForm) {
  struct Case {
    std::string query;
    FormFields fields;
  } cases[] = {
      {"", {}},
      {"username=ann", {{"username", {"ann"}}}},
      {"username=a+b&username=c", {{"username", {"a b", "c"}}}},
      {"username=%20", {{"username", {" "}}}},
      {"username=+", {{"username", {" "}}}},
      {"username=", {}},
      {"username", {}},
      {"username=&username=x", {{"username", {"x"}}}},
      {"a=1&&b=2&", {{"a", {"1"}}, {"b", {"2"}}}},
      {"=x", {{"", {"x"}}}},
      {"username=a=b", {{"username", {"a=b"}}}},
      {"user%6eame=z", {{"username", {"z"}}}},
      {"x=%C3%A9%2B", {{"x", {"\xC3\xA9+"}}}},
      {"x=%c3%a9", {{"x", {"\xC3\xA9"}}}},
      {"x=a%zzb&y=%4&z=%", {{"x", {"a%zzb"}}, {"y", {"%4"}}, {"z", {"%"}}}},
      {"x=%FF%C3", {{"x", {R + R}}}},
      {"x=%00", {{"x", {std::string(1, '\0')}}}},
      {"x=a;y=b", {{"x", {"a;y=b"}}}},  // only "&" separates
  };
  // Comparing whole FormFields also checks that keys whose values are all empty, like "username=",
  // are absent rather than present with an empty list.
  for (const auto& c : cases) EXPECT_EQ(parse_form(c.query), c.fields) << c.query;
}

TEST(Form, QueryOfTarget) {
  struct Case {
    std::string target, query;
  } cases[] = {
      {"/callback", ""},
      {"/callback?", ""},
      {"/callback?username=a", "username=a"},
      {"/callback?username=a#frag", "username=a"},
      {"/callback?a=1?b=2", "a=1?b=2"},
      {"/callback#x?username=a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(query_of(c.target), c.query) << c.target;
}
