// The one text module: UTF-8 decoding, escaping for logs and terminals, URL
// encoding.
#include "common/text.hpp"

#include <gtest/gtest.h>

using namespace korvane::text;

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
      {"a\x80"
       "b",
       "a" + R + "b"},
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Text, UrlEncode) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc-._~XYZ019", "abc-._~XYZ019"},
      {"a b&c=d", "a%20b%26c%3Dd"},
      {"100%", "100%25"},
      {"\xc3\xa9/?#", "%C3%A9%2F%3F%23"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_encode(c.in), c.out) << c.in;
}

TEST(Text, EscapeForLogs) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\nb\r\x1b[31m\\", "a\\nb\\r\\x1b[31m\\\\"},
      {"ok \xc3\xa9 \xff", "ok \xc3\xa9 " + R},
      {"ann [/red] \xC3\xA9", "ann [/red] \xC3\xA9"},  // markup stays text
      {"a\x1b[2Jb\t\x7f", "a\\x1b[2Jb\\t\\x7f"},
      {"\xC2\x9B"
       "31m\xC2\xA0",
       "\\x9b31m\xC2\xA0"},  // C1 CSI escaped; NBSP stays
      {"ds\xc2\x9b"
       "31m\xff",
       "ds\\x9b31m" + R},  // a dataset name from the browser
      {std::string("a\0b", 3), "a\\x00b"},
      {"\xED\xA0\x80", "\\ud800"},  // a lone surrogate as Python passes it
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_for_log(c.in), c.out) << c.in;
}

TEST(Text, DecoderAcceptsSurrogatesOnlyWhenAsked) {
  std::size_t i = 0;
  EXPECT_EQ(next_code_point("\xED\xA0\x80", i, true), char32_t{0xD800});
  EXPECT_EQ(i, 3u);
  i = 0;
  EXPECT_EQ(next_code_point("\xED\xA0\x80", i), kReplacement);
  EXPECT_EQ(i, 1u);
}
