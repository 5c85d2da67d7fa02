// The signalling texts from outside: the answer reply, the candidate batch
// (and the poll address made from its cursor), the browser's candidate
// values, and candidate lines of an SDP.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "webrtc/signalling_text.hpp"

using namespace korvane::webrtc;
using namespace korvane::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      try {
        if (auto answer = read_answer_reply(text)) {
          const Json type = answer_type(*answer);
          if (type.is_string()) type.get<std::string>();
          python_json_dumps(*answer);
        }
      } catch (const std::invalid_argument&) {
      }
      break;
    case 1:
      try {
        const CandidateBatch batch = read_candidate_batch(text);
        for (const auto& c : batch.candidates) {
          if (auto value = normalise_candidate(c.candidate)) {
            if (value->rfind("candidate:", 0) != 0) __builtin_trap();
          }
          if (c.mline_index && (*c.mline_index < 0 || *c.mline_index > 65535)) __builtin_trap();
        }
        if (batch.next_since) candidate_poll_url("http://127.0.0.1:1", "op", *batch.next_since);
      } catch (const std::invalid_argument&) {
      }
      break;
    default:
      for (const auto& c : candidates_from_sdp(text)) {
        normalise_candidate(c.candidate);
        candidate_body("op", c);
      }
      normalise_candidate(text);
      break;
  }
  return 0;
}
