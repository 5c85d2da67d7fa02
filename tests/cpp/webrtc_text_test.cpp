// The texts of the link: status JSON, control-message rules, SDP candidate
// lines, signalling bodies and replies.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "webrtc/control_protocol.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/signalling_text.hpp"

using namespace korvane::webrtc;
using namespace korvane::json;

// --- status JSON in json.dumps form ---------------------------------------------

struct StatusCase {
  const char* name;
  std::string status;
  Json data;
  std::string expected;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusJson : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusJson, MatchesPythonJsonDumps) {
  const auto& c = GetParam();
  EXPECT_EQ(status_message(c.status, c.data), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusJson,
    ::testing::Values(
        StatusCase{"alone", "waiting", Json(), R"({"status": "waiting"})"},
        StatusCase{"empty_data", "waiting", Json::object(), R"({"status": "waiting"})"},
        StatusCase{"members_in_order", "idle", Json::parse(R"({"episode": 2, "completed": true})"),
                   R"({"status": "idle", "episode": 2, "completed": true})"},
        StatusCase{"data_status_replaces_but_stays_first", "idle", Json::parse(R"({"a": 1, "status": "recording"})"),
                   R"({"status": "recording", "a": 1})"},
        StatusCase{"non_ascii_escaped", "caf\xc3\xa9", Json::parse(R"({"name": "\u00fc\ud83d\ude00"})"),
                   R"({"status": "caf\u00e9", "name": "\u00fc\ud83d\ude00"})"},
        StatusCase{"controls_and_quotes", "a\"b\\c\n\t\x01\x7f", Json(), R"({"status": "a\"b\\c\n\t\u0001\u007f"})"},
        StatusCase{"nested", "s", Json::parse(R"({"cams": ["a", "b"], "x": null, "o": {"k": []}})"),
                   R"({"status": "s", "cams": ["a", "b"], "x": null, "o": {"k": []}})"},
        StatusCase{
            "floats_as_repr", "s",
            Json::parse(
                R"({"a": 1.0, "b": 0.5, "c": 1e16, "d": 1e15, "e": 1e-5, "f": 0.0001, "g": -2.5e-7, "h": 123456789.125})"),
            R"({"status": "s", "a": 1.0, "b": 0.5, "c": 1e+16, "d": 1000000000000000.0, "e": 1e-05, "f": 0.0001, "g": -2.5e-07, "h": 123456789.125})"},
        StatusCase{"invalid_utf8_replaced", "a\xff", Json(), R"({"status": "a\ufffd"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CameraNames, TypeThenNamesInOrder) {
  EXPECT_EQ(camera_names_message({"k1", "k2"}), R"({"type": "camera_names", "names": ["k1", "k2"]})");
}

TEST(PythonStr, RendersLikePython) {
  EXPECT_EQ(python_str(Json("repo")), "repo");
  EXPECT_EQ(python_str(Json()), "None");
  EXPECT_EQ(python_str(Json::parse(R"(["a", "b's"])")), R"(['a', "b's"])");
  EXPECT_EQ(python_str(Json::parse(R"({"k": true, "n": 1.5})")), "{'k': True, 'n': 1.5}");
}

// --- control-message rules ------------------------------------------------------

struct ControlCase {
  const char* name;
  std::string text;
  ControlMessage::Kind kind;
  std::string command;
  ControlMessage::Store store;
  Json value;
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class ControlRules : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlRules, Apply) {
  const auto& c = GetParam();
  const ControlMessage m = parse_control_message(c.text);
  EXPECT_EQ(m.kind, c.kind);
  if (c.kind != ControlMessage::Kind::Command) return;
  EXPECT_EQ(m.command, c.command);
  EXPECT_EQ(m.store, c.store);
  if (c.store != ControlMessage::Store::Nothing) {
    EXPECT_EQ(m.value, c.value);
  }
}

using K = ControlMessage::Kind;
using S = ControlMessage::Store;

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlRules,
    ::testing::Values(ControlCase{"start_with_repo", R"({"command": "start", "repoId": "me/ds"})", K::Command, "start",
                                  S::RepoId, "me/ds"},
                      ControlCase{"start_with_null_repo", R"({"command": "start", "repoId": null})", K::Command,
                                  "start", S::RepoId, Json()},
                      ControlCase{"start_ignores_dataset_name", R"({"command": "start", "datasetName": "x"})",
                                  K::Command, "start", S::Nothing, Json()},
                      ControlCase{"select", R"({"command": "select_cameras", "selected": ["b", "a"]})", K::Command,
                                  "select_cameras", S::SelectedCameras, Json::parse(R"(["b", "a"])")},
                      ControlCase{"select_empty", R"({"command": "select_cameras", "selected": []})", K::Command,
                                  "select_cameras", S::SelectedCameras, Json::array()},
                      ControlCase{"end_with_name", R"({"command": "end", "datasetName": "d"})", K::Command, "end",
                                  S::DatasetName, "d"},
                      ControlCase{"end_without_name", R"({"command": "end"})", K::Command, "end", S::Nothing, Json()},
                      ControlCase{"unknown_command_queued", R"({"command": "end_episode", "repoId": "x"})", K::Command,
                                  "end_episode", S::Nothing, Json()},
                      ControlCase{"non_string_command", R"({"command": 7})", K::Command, "7", S::Nothing, Json()},
                      ControlCase{"missing_command", R"({"repoId": "x"})", K::Ignored, "", S::Nothing, Json()},
                      ControlCase{"empty_command", R"({"command": ""})", K::Ignored, "", S::Nothing, Json()},
                      ControlCase{"null_command", R"({"command": null})", K::Ignored, "", S::Nothing, Json()},
                      ControlCase{"zero_command", R"({"command": 0})", K::Ignored, "", S::Nothing, Json()},
                      ControlCase{"empty_list_command", R"({"command": []})", K::Ignored, "", S::Nothing, Json()},
                      ControlCase{"not_json", "start", K::Invalid, "", S::Nothing, Json()},
                      ControlCase{"array", R"(["start"])", K::Invalid, "", S::Nothing, Json()},
                      ControlCase{"bad_utf8", "{\"command\": \"\xff\"}", K::Invalid, "", S::Nothing, Json()}),
    [](const auto& info) { return std::string(info.param.name); });

// The command a message names: its exact text, and only text ("END", a list
// holding "end" or a padded "end " name none).
TEST(Commands, NamedByTheirExactText) {
  const std::pair<std::string, Command> cases[] = {
      {R"({"command": "start"})", Command::Start},
      {R"({"command": "select_cameras", "selected": []})", Command::SelectCameras},
      {R"({"command": "end_episode"})", Command::EndEpisode},
      {R"({"command": "retry_episode"})", Command::RetryEpisode},
      {R"({"command": "end", "datasetName": "d"})", Command::End},
      {R"({"command": "END"})", Command::Other},
      {R"({"command": "end "})", Command::Other},
      {R"({"command": ["end"]})", Command::Other},
      {R"({"command": "bogus"})", Command::Other},
  };
  for (const auto& [text, name] : cases) {
    const ControlMessage m = parse_control_message(text);
    EXPECT_EQ(m.kind, ControlMessage::Kind::Command) << text;
    EXPECT_EQ(m.name, name) << text;
    EXPECT_EQ(parse_command(m.command), name) << text;
    if (name != Command::Other) {
      EXPECT_EQ(to_string(name), m.command) << text;
    }
  }
  EXPECT_STREQ(to_string(Command::Other), "");
}

TEST(Statuses, TheirTextOnTheChannel) {
  EXPECT_EQ(status_message(to_string(Status::Waiting), Json()), R"({"status": "waiting"})");
  EXPECT_STREQ(to_string(Status::CameraSelection), "camera_selection");
  EXPECT_STREQ(to_string(Status::Recording), "recording");
  EXPECT_STREQ(to_string(Status::Idle), "idle");
}

// --- SDP candidate extraction -----------------------------------------------------

TEST(SdpCandidates, TwoSectionsWithMids) {
  const std::string sdp =
      "v=0\r\n"
      "a=candidate:0 1 UDP 1 10.0.0.1 9 typ host\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=mid:video0\r\n"
      "a=candidate:1 1 UDP 2 10.0.0.1 5000 typ host\r\n"
      "  a=candidate:2 1 UDP 3 10.0.0.2 5001 typ host  \r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=candidate:3 1 TCP 4 10.0.0.1 5002 typ host tcptype passive\r\n"
      "a=mid:application1\n"
      "a=candidate:4 1 UDP 5 10.0.0.1 5003 typ host\n"
      "m=audio 9 RTP/AVP 0\n"
      "a=candidate:5 1 UDP 6 10.0.0.1 5004 typ host";
  const auto c = candidates_from_sdp(sdp);
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0].candidate, "candidate:0 1 UDP 1 10.0.0.1 9 typ host");
  EXPECT_EQ(c[0].mline_index, -1);
  EXPECT_FALSE(c[0].mid);
  EXPECT_EQ(c[1].mline_index, 0);
  EXPECT_EQ(*c[1].mid, "video0");
  EXPECT_EQ(c[2].candidate, "candidate:2 1 UDP 3 10.0.0.2 5001 typ host");  // trimmed, no CR
  EXPECT_EQ(c[3].mline_index, 1);
  EXPECT_EQ(*c[3].mid, "video0");  // the mid carries over until the section names its own
  EXPECT_EQ(*c[4].mid, "application1");
  EXPECT_EQ(c[5].mline_index, 2);
  EXPECT_EQ(*c[5].mid, "application1");
  EXPECT_EQ(c[5].candidate, "candidate:5 1 UDP 6 10.0.0.1 5004 typ host");
}

TEST(SignallingBodies, OfferAndCandidate) {
  EXPECT_EQ(
      python_json_dumps(offer_body("v=0\r\n", "u\u00e9", "host", "10.0.0.1", {"front", "wrist"})),
      R"({"type": "offer", "sdp": "v=0\r\n", "userId": "u\u00e9", "hostname": "host", "ip": "10.0.0.1", "cameraNames": ["front", "wrist"]})");
  EXPECT_EQ(
      python_json_dumps(candidate_body("u", {"candidate:1 1 UDP 2 h 1 typ host", std::nullopt, -1})),
      R"({"sender": "robot", "userId": "u", "candidate": "candidate:1 1 UDP 2 h 1 typ host", "sdpMid": null, "sdpMLineIndex": -1})");
  EXPECT_EQ(python_json_dumps(candidate_body("u", {"candidate:x", std::string("0"), 0})),
            R"({"sender": "robot", "userId": "u", "candidate": "candidate:x", "sdpMid": "0", "sdpMLineIndex": 0})");
}

TEST(SignallingUrls, UserIdAndCursorAreEncoded) {
  EXPECT_EQ(answer_poll_url("http://h/", "a&b=c d"), "http://h//webrtc/answer?userId=a%26b%3Dc%20d");
  EXPECT_EQ(candidate_poll_url("http://h", "u", 0), "http://h/webrtc/ice?userId=u&receiver=robot&since=0");
  EXPECT_EQ(candidate_poll_url("http://h", "u", "7&x=1"),
            "http://h/webrtc/ice?userId=u&receiver=robot&since=7%26x%3D1");
}

TEST(AnswerReply, NeedsASetSdp) {
  EXPECT_FALSE(read_answer_reply(R"({"sdp": ""})"));
  EXPECT_FALSE(read_answer_reply(R"({"sdp": null, "type": "answer"})"));
  EXPECT_FALSE(read_answer_reply(R"({})"));
  EXPECT_TRUE(read_answer_reply(R"({"sdp": "v=0"})"));
  EXPECT_THROW(read_answer_reply("[]"), std::invalid_argument);
  EXPECT_THROW(read_answer_reply("nope"), std::invalid_argument);
}

TEST(AnswerReply, TypeFallsBack) {
  EXPECT_EQ(answer_type(Json::parse(R"({"type": "pranswer", "sdpType": "offer"})")), "pranswer");
  EXPECT_EQ(answer_type(Json::parse(R"({"type": "", "sdpType": "offer"})")), "offer");
  EXPECT_EQ(answer_type(Json::parse(R"({"type": null, "sdpType": "offer"})")), "offer");
  EXPECT_EQ(answer_type(Json::parse(R"({"sdpType": ""})")), "answer");
  EXPECT_EQ(answer_type(Json::parse(R"({})")), "answer");
}

TEST(CandidateBatch, BadEntriesAreSkippedOneByOne) {
  const auto b = read_candidate_batch(R"({"candidates": [
      {"candidate": "candidate:1 1 udp 1 10.0.0.1 1 typ host", "sdpMid": "0", "sdpMLineIndex": 0},
      "not an object",
      {"candidate": ""}, {"candidate": null}, {},
      {"candidate": 5},
      {"candidate": "candidate:2 1 udp 1 abc.local 1 typ host", "sdpMLineIndex": 0},
      {"candidate": "candidate:3 1 udp 1 10.0.0.1 2 typ host", "sdpMLineIndex": "x"},
      {"candidate": "candidate:4 1 udp 1 10.0.0.1 3 typ host", "sdpMid": 3},
      {"candidate": "candidate:5 1 udp 1 10.0.0.1 4 typ host"}
    ], "nextSince": 12})");
  ASSERT_EQ(b.candidates.size(), 2u);
  EXPECT_EQ(b.candidates[0].candidate, "candidate:1 1 udp 1 10.0.0.1 1 typ host");
  EXPECT_EQ(*b.candidates[0].mid, "0");
  EXPECT_EQ(*b.candidates[0].mline_index, 0);
  EXPECT_FALSE(b.candidates[1].mid);
  EXPECT_FALSE(b.candidates[1].mline_index);
  EXPECT_EQ(b.skipped, 8);
  ASSERT_TRUE(b.next_since);
  EXPECT_EQ(*b.next_since, 12);
}

TEST(CandidateBatch, MissingKeys) {
  const auto b = read_candidate_batch("{}");
  EXPECT_TRUE(b.candidates.empty());
  EXPECT_FALSE(b.next_since);
  EXPECT_THROW(read_candidate_batch("[1]"), std::invalid_argument);
  EXPECT_THROW(read_candidate_batch(R"({"candidates": 3})"), std::invalid_argument);
}

TEST(CandidateGrammar, AcceptsRfc8839AndRejectsGarbage) {
  EXPECT_EQ(*normalise_candidate("candidate:842163049 1 udp 1677729535 10.99.0.1 53705 typ srflx raddr 0.0.0.0 "
                                 "rport 0 generation 0"),
            "candidate:842163049 1 udp 1677729535 10.99.0.1 53705 typ srflx raddr 0.0.0.0 rport 0 generation 0");
  EXPECT_EQ(*normalise_candidate("a=candidate:1 1 UDP 2 127.0.0.1 9 typ host"),
            "candidate:1 1 UDP 2 127.0.0.1 9 typ host");
  EXPECT_EQ(*normalise_candidate("1 1 UDP 2 127.0.0.1 9 typ host"), "candidate:1 1 UDP 2 127.0.0.1 9 typ host");
  for (const char* bad :
       {"", "candidate:", "candidate:1 1 udp 2 127.0.0.1 9 host", "candidate:1 x udp 2 127.0.0.1 9 typ host",
        "candidate:1 1 udp 2 127.0.0.1 70000 typ host", "candidate:1 1 udp 2 127.0.0.1 9 typ", "hello world"}) {
    EXPECT_FALSE(normalise_candidate(bad)) << bad;
  }
}

TEST(IceUris, TurnCredentialsAreEncodedAndRequired) {
  EXPECT_EQ(*turn_uri("turn:relay.example:80?transport=tcp", "us er", "p@ss:w/rd"),
            "turn://us%20er:p%40ss%3Aw%2Frd@relay.example:80?transport=tcp");
  EXPECT_EQ(*turn_uri("turns:relay.example:443?transport=tcp", "u", "p"),
            "turns://u:p@relay.example:443?transport=tcp");
  EXPECT_FALSE(turn_uri("turn:relay.example:80", std::nullopt, "p"));
  EXPECT_FALSE(turn_uri("turn:relay.example:80", "u", std::nullopt));
  EXPECT_FALSE(turn_uri("stun:relay.example:80", "u", "p"));
  EXPECT_EQ(*stun_uri("stun:stun.example:19302"), "stun://stun.example:19302");
}
