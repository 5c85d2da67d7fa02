// The bounded reader of outside JSON text and the readers built on it.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "common/json.hpp"
#include "hardware/saved_json.hpp"
#include "webrtc/control_protocol.hpp"
#include "webrtc/signalling_text.hpp"

namespace json = korvane::json;

namespace {

// `levels` arrays, one inside the other: "[[[...]]]".
std::string nested(std::size_t levels, const std::string& inner = "") {
  // For example, nested(2, "1") is "[[1]]".
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

}  // namespace

// Must equal nlohmann's own Json::parse here, including the largest 64-bit unsigned number and a
// surrogate-pair escape.
TEST(BoundedJson, ReadsWhatNlohmannReads) {
  const std::string text =
      R"( {"z": [1, -2, 3.5, 18446744073709551615, "\u00e9\ud83d\ude00"], "a": {"b": null, "c": true}} )";
  EXPECT_EQ(json::parse(text), json::Json::parse(text));
  EXPECT_EQ(json::parse(text).begin().key(), "z");  // key order kept
}

// The options are {depth, bytes}. Each array or object opened counts as one level, so nesting
// equal to the limit parses and one level more fails.
TEST(BoundedJson, DepthLimitIsExact) {
  EXPECT_NO_THROW(json::parse(nested(json::kMaxDepth)));
  EXPECT_NO_THROW(json::parse(nested(3), {3, json::kMaxBytes}));
  EXPECT_THROW(json::parse(nested(4), {3, json::kMaxBytes}), json::ParseError);
  // Objects count as arrays do, mixed too.
  EXPECT_THROW(json::parse(R"({"a": [{"b": []}]})", {3, json::kMaxBytes}), json::ParseError);
  EXPECT_NO_THROW(json::parse(R"({"a": [{"b": 1}], "c": [[]]})", {3, json::kMaxBytes}));
  // Brackets inside strings are text, not nesting.
  EXPECT_NO_THROW(json::parse(R"(["[[[[\"{{{{"])", {1, json::kMaxBytes}));
}

TEST(BoundedJson, VeryDeepTextIsRefusedWithItsPosition) {
  // Deep enough that copying or writing the value would run out of stack.
  const std::string text = R"({"command": "start", "repoId": )" + nested(200000) + "}";
  try {
    json::parse(text);
    FAIL() << "parsed";
  } catch (const json::ParseError& e) {
    EXPECT_NE(std::string(e.what()).find("deeper than 64"), std::string::npos) << e.what();
    // The bracket that opens level 65: the object is level 1.
    EXPECT_EQ(e.position, text.find('[') + 64);
  }
  // try_parse gives nullopt instead of throwing on the same text.
  EXPECT_EQ(json::try_parse(text), std::nullopt);
  // Deep and then broken: still refused, never built.
  EXPECT_EQ(json::try_parse(std::string(100000, '{')), std::nullopt);
}

// Empty text, a trailing comma, invalid UTF-8, an overflowing number, trailing data, a lone
// surrogate, NaN and a raw NUL inside a string must all fail with the same error type.
TEST(BoundedJson, EveryFailureIsOneErrorType) {
  for (const std::string& bad :
       std::initializer_list<std::string>{"", " ", "{", "[1,]", "nul", "\"\xff\"", "1e400", "-1e400", "[1] 2",
                                          "{\"a\" 1}", "\"\\ud800\"", "NaN", std::string("[\"a\0\"]", 6)}) {
    EXPECT_THROW(json::parse(bad), json::ParseError) << bad;
    EXPECT_EQ(json::try_parse(bad), std::nullopt) << bad;
  }
}

TEST(BoundedJson, SizeLimit) {
  // 98 x's plus the two quotes make exactly 100 bytes.
  const std::string text = "\"" + std::string(98, 'x') + "\"";  // 100 bytes
  EXPECT_NO_THROW(json::parse(text, {json::kMaxDepth, 100}));
  try {
    json::parse(text, {json::kMaxDepth, 99});
    FAIL() << "parsed";
  } catch (const json::ParseError& e) {
    // An oversize text is reported at position 0, not at the byte where the limit runs out.
    EXPECT_EQ(e.position, 0u);
  }
}

// --- where outside text arrives --------------------------------------------------

TEST(OutsideJson, DeepOrLongControlMessageIsInvalid) {
  using korvane::webrtc::ControlMessage;
  using korvane::webrtc::parse_control_message;
  // 30000 levels is far past the depth limit; parse_control_message reports Invalid rather than
  // throwing.
  const std::string deep = R"({"command": "start", "repoId": )" + nested(30000) + "}";
  EXPECT_EQ(parse_control_message(deep).kind, ControlMessage::Kind::Invalid);
  const std::string deep_command = R"({"command": )" + nested(70000, "1") + "}";
  EXPECT_EQ(parse_control_message(deep_command).kind, ControlMessage::Kind::Invalid);
  // Within the limits the same shapes still work.
  const auto ok = parse_control_message(R"({"command": "start", "repoId": )" + nested(10, "\"r\"") + "}");
  EXPECT_EQ(ok.kind, ControlMessage::Kind::Command);
  EXPECT_EQ(ok.value, json::Json::parse(nested(10, "\"r\"")));

  const std::string prefix = R"({"command": "start", "repoId": ")";
  // The filler is sized so that prefix, filler and the closing `"}` (the 2) total exactly
  // kMaxControlMessageBytes.
  const std::string fits =
      prefix + std::string(korvane::webrtc::kMaxControlMessageBytes - prefix.size() - 2, 'r') + "\"}";
  ASSERT_EQ(fits.size(), korvane::webrtc::kMaxControlMessageBytes);
  EXPECT_EQ(parse_control_message(fits).kind, ControlMessage::Kind::Command);
  // One byte longer than fits.
  const std::string too_long = prefix + std::string(fits.size() - prefix.size() - 1, 'r') + "\"}";
  EXPECT_EQ(parse_control_message(too_long).kind, ControlMessage::Kind::Invalid);
}

TEST(OutsideJson, DeepSignallingRepliesAreRefused) {
  using namespace korvane::webrtc;
  const std::string deep = nested(30000);
  // The signalling readers turn depth failures into std::invalid_argument, while shallow nesting
  // such as [[7]] is still read.
  EXPECT_THROW(read_candidate_batch(R"({"candidates": [], "nextSince": )" + deep + "}"), std::invalid_argument);
  EXPECT_THROW(read_answer_reply(R"({"sdp": "v=0", "type": )" + deep + "}"), std::invalid_argument);
  EXPECT_EQ(read_candidate_batch(R"({"candidates": [], "nextSince": [[7]]})").next_since, json::Json::parse("[[7]]"));
}

TEST(OutsideJson, SavedFilesFailOnlyAsInvalidJson) {
  using korvane::hardware::JsonParseError;
  using korvane::hardware::parse_saved_json;
  // Overflowing numbers and deep nesting must all arrive as JsonParseError with a non-zero
  // position, and never as any other type.
  for (const std::string& bad :
       {std::string("{\"a\": 1e400}"), std::string("[-1e400]"), "{\"ports\": " + nested(100000) + "}"}) {
    try {
      parse_saved_json(bad);
      ADD_FAILURE() << "parsed " << bad.substr(0, 40);
    } catch (const JsonParseError& e) {
      EXPECT_GT(e.position, 0u);
    } catch (...) {
      ADD_FAILURE() << "another error type for " << bad.substr(0, 40);
    }
  }
  // The number that is too large: the fault's offset is where it ends.
  try {
    parse_saved_json("{\"a\": 1e400}");
  } catch (const JsonParseError& e) {
    // 1e400 occupies offsets 6 to 10, so 11 is the first byte past it.
    EXPECT_EQ(e.position, 11u);
  }
}
