// The texts of the HTTP signalling: request URLs and bodies, the candidate
// lines of an SDP, and the replies of the service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace korvane::webrtc {

// Python's str.strip(): ASCII white space at both ends.
std::string strip(const std::string& text);

// One "a=candidate:" line of a local description.
struct SdpCandidate {
  std::string candidate;           // the trimmed line without "a=": "candidate:..."
  std::optional<std::string> mid;  // value of the last "a=mid:" line before it
  int mline_index = -1;            // number of "m=" lines before it, minus one
};

// Every candidate line of an SDP text, in order.
std::vector<SdpCandidate> candidates_from_sdp(const std::string& sdp);

// Request bodies (sent by http::post_json).
Json offer_body(const std::string& sdp, const std::string& user_id, const std::string& hostname, const std::string& ip,
                const std::vector<std::string>& camera_names);
Json candidate_body(const std::string& user_id, const SdpCandidate& candidate);

// Poll URLs; the user id and the cursor are percent-encoded.
std::string answer_poll_url(const std::string& base, const std::string& user_id);
std::string candidate_poll_url(const std::string& base, const std::string& user_id, const Json& cursor);

// The answer reply when it carries a usable "sdp" (set, in the JSON sense);
// nullopt otherwise. Throws std::invalid_argument when the body is not a JSON
// object within the limits of json::parse.
std::optional<Json> read_answer_reply(const std::string& body);
// The type to apply the answer with: "type" if set, else "sdpType" if set,
// else "answer".
Json answer_type(const Json& reply);

// One candidate of the browser, ready for the stack.
struct RemoteCandidate {
  std::string candidate;           // as received
  std::optional<std::string> mid;  // "sdpMid"
  std::optional<int> mline_index;  // "sdpMLineIndex"
};

struct CandidateBatch {
  std::vector<RemoteCandidate> candidates;
  std::optional<Json> next_since;  // present when the reply has "nextSince"
  int skipped = 0;                 // entries that were malformed, unset or ".local"
};

// A candidate batch reply. Entries that are not usable (not an object, a
// "candidate" that is unset, not a string or mentions ".local", an "sdpMid"
// or "sdpMLineIndex" of the wrong type) are skipped one by one. Throws
// std::invalid_argument when the body is not a JSON object within the limits
// of json::parse or "candidates" is not a list.
CandidateBatch read_candidate_batch(const std::string& body);

// Checks a candidate value against the SDP candidate grammar (RFC 8839):
// foundation, component, transport, priority, address, port, "typ", type,
// with or without a leading "a=" / "candidate:". Returns the value in the
// form "candidate:<...>" when it is good.
std::optional<std::string> normalise_candidate(const std::string& value);

}  // namespace korvane::webrtc
