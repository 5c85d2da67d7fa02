#include "link/form.hpp"

#include <gtest/gtest.h>

using namespace korvane::link;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequence) {
  // Expected values are what Python's bytes.decode("utf-8", "replace") gives.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", R},
      {"\xC3", R},
      {"\xC3(", R + "("},
      {"\xE2\x82", R},
      {"\xE2\x82(", R + "("},
      {"\xF0\x9F\x98", R},
      {"\xED\xA0\x80", R + R + R},          // a surrogate is never well-formed
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xC0\xAF", R + R},                  // overlong
      {"\xE0\x80\xAF", R + R + R},
      {"a\x80" "b", "a" + R + "b"},
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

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

TEST(Form, TerminalControlsAreEscaped) {
  EXPECT_EQ(escape_terminal_controls("ann [/red] \\ \xC3\xA9"), "ann [/red] \\ \xC3\xA9");
  EXPECT_EQ(escape_terminal_controls("a\x1b[2Jb\n\x7f"), "a\\x1b[2Jb\\x0a\\x7f");
  EXPECT_EQ(escape_terminal_controls("\xC2\x9B" "31m\xC2\xA0"), "\\x9b31m\xC2\xA0");  // C1 CSI; NBSP stays
}
