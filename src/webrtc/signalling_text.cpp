/*
 * Text helpers for the signalling service. They split the local SDP into candidate lines, build
 * the JSON bodies and poll URLs, and read the service's replies. Both reply readers throw
 * invalid_argument for a body that is not a JSON object; inside a valid reply they skip what they
 * cannot use instead of failing. normalise_candidate checks a remote candidate's fields and
 * returns its text with a single "candidate:" prefix, or none.
 */
#include "webrtc/signalling_text.hpp"

#include <cctype>
#include <sstream>
#include <stdexcept>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "webrtc/control_protocol.hpp"

namespace korvane::webrtc {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Fails for an empty string or one longer than max_len. The length cap keeps the later stol on a
// port of at most five digits within range.
bool all_digits(const std::string& s, std::size_t max_len) {
  if (s.empty() || s.size() > max_len) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// Trims ASCII whitespace from both ends, so an all-space string becomes "".
std::string strip(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::vector<SdpCandidate> candidates_from_sdp(const std::string& sdp) {
  std::vector<SdpCandidate> out;
  std::optional<std::string> mid;
  int mline_index = -1;
  std::size_t start = 0;
  // Using <= reads a last line that has no newline; the extra empty line after a trailing newline
  // matches nothing. Each candidate takes the m= count so far and the last a=mid seen, and a
  // candidate before any m= line gets -1.
  while (start <= sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    const std::string line = strip(sdp.substr(start, end - start));
    if (starts_with(line, "m=")) {
      ++mline_index;
    } else if (starts_with(line, "a=mid:")) {
      mid = line.substr(6);
    } else if (starts_with(line, "a=candidate:")) {
      out.push_back({line.substr(2), mid, mline_index});
    }
    start = end + 1;
  }
  return out;
}

Json offer_body(const std::string& sdp, const std::string& user_id, const std::string& hostname, const std::string& ip,
                const std::vector<std::string>& camera_names) {
  Json body = Json::object();
  body["type"] = "offer";
  body["sdp"] = sdp;
  body["userId"] = user_id;
  body["hostname"] = hostname;
  body["ip"] = ip;
  body["cameraNames"] = camera_names;
  return body;
}

Json candidate_body(const std::string& user_id, const SdpCandidate& c) {
  Json body = Json::object();
  body["sender"] = "robot";
  body["userId"] = user_id;
  body["candidate"] = c.candidate;
  // JSON null when the candidate has no mid.
  body["sdpMid"] = c.mid ? Json(*c.mid) : Json(nullptr);
  body["sdpMLineIndex"] = c.mline_index;
  return body;
}

std::string answer_poll_url(const std::string& base, const std::string& user_id) {
  return base + "/webrtc/answer?userId=" + text::url_encode(user_id);
}

std::string candidate_poll_url(const std::string& base, const std::string& user_id, const Json& cursor) {
  return base + "/webrtc/ice?userId=" + text::url_encode(user_id) +
         "&receiver=robot&since=" + text::url_encode(python_str(cursor));
}

std::optional<Json> read_answer_reply(const std::string& body) {
  std::optional<Json> parsed = json::try_parse(body);
  if (!parsed || !parsed->is_object()) throw std::invalid_argument("answer reply is not a JSON object");
  Json& reply = *parsed;
  auto sdp = reply.find("sdp");
  // None means no answer yet (sdp missing or falsy), and the caller keeps polling.
  if (sdp == reply.end() || !json_truthy(*sdp)) return std::nullopt;
  return std::move(reply);
}

Json answer_type(const Json& reply) {
  auto type = reply.find("type");
  // Uses "type" if it is truthy, then "sdpType", and falls back to "answer".
  if (type != reply.end() && json_truthy(*type)) return *type;
  auto sdp_type = reply.find("sdpType");
  if (sdp_type != reply.end() && json_truthy(*sdp_type)) return *sdp_type;
  return "answer";
}

CandidateBatch read_candidate_batch(const std::string& body) {
  std::optional<Json> parsed = json::try_parse(body);
  if (!parsed || !parsed->is_object()) throw std::invalid_argument("candidate reply is not a JSON object");
  const Json& reply = *parsed;
  CandidateBatch batch;
  auto list = reply.find("candidates");
  if (list != reply.end()) {
    if (!list->is_array()) throw std::invalid_argument("\"candidates\" is not a list");
    // Counts as skipped any entry that is not an object, has a missing, falsy or non-text
    // candidate, mentions ".local", has a non-text sdpMid, or has an sdpMLineIndex that is not an
    // integer from 0 to 65535.
    for (const auto& entry : *list) {
      if (!entry.is_object()) {
        ++batch.skipped;
        continue;
      }
      auto cand = entry.find("candidate");
      if (cand == entry.end() || !json_truthy(*cand) || !cand->is_string()) {
        ++batch.skipped;
        continue;
      }
      const std::string value = cand->get<std::string>();
      if (value.find(".local") != std::string::npos) {
        ++batch.skipped;
        continue;
      }
      RemoteCandidate rc;
      rc.candidate = value;
      auto mid = entry.find("sdpMid");
      if (mid != entry.end() && !mid->is_null()) {
        if (!mid->is_string()) {
          ++batch.skipped;
          continue;
        }
        rc.mid = mid->get<std::string>();
      }
      auto index = entry.find("sdpMLineIndex");
      if (index != entry.end() && !index->is_null()) {
        if (!index->is_number_integer() || index->get<std::int64_t>() < 0 || index->get<std::int64_t>() > 65535) {
          ++batch.skipped;
          continue;
        }
        rc.mline_index = static_cast<int>(index->get<std::int64_t>());
      }
      batch.candidates.push_back(std::move(rc));
    }
  }
  auto next = reply.find("nextSince");
  // Kept as given, of any JSON type; it becomes the next poll's cursor.
  if (next != reply.end()) batch.next_since = *next;
  return batch;
}

std::optional<std::string> normalise_candidate(const std::string& value) {
  std::string v = strip(value);
  if (starts_with(v, "a=")) v = v.substr(2);
  if (starts_with(v, "candidate:")) v = v.substr(10);
  std::istringstream in(v);
  std::vector<std::string> bits;
  for (std::string b; in >> b;) bits.push_back(b);
  if (bits.size() < 8) return std::nullopt;
  // foundation: 1*32 ice-char (ALPHA / DIGIT / "+" / "/")
  if (bits[0].empty() || bits[0].size() > 32) return std::nullopt;
  for (char c : bits[0]) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return std::nullopt;
  }
  if (!all_digits(bits[1], 3)) return std::nullopt;
  if (bits[2].empty()) return std::nullopt;
  if (!all_digits(bits[3], 10)) return std::nullopt;
  if (bits[4].empty()) return std::nullopt;
  if (!all_digits(bits[5], 5) || std::stol(bits[5]) > 65535) return std::nullopt;
  if (bits[6] != "typ" || bits[7].empty()) return std::nullopt;
  // Rejects any field that holds a control character or DEL; the split on whitespace has already
  // removed spaces.
  for (const auto& b : bits) {
    for (char c : b) {
      if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) == 0x7F) return std::nullopt;
    }
  }
  // The remaining text keeps its own spacing; only the prefix is added back.
  return "candidate:" + v;
}

}  // namespace korvane::webrtc
