// A blocking HTTP client on libcurl, for JSON requests to the hosted service.
#pragma once

#include <optional>

#include "common/json.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::http {

// The longest reply body taken by default: far above any reply of the
// services (an SDP answer, a candidate batch, a small JSON object).
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;              // "Name: value"
  std::optional<std::string> body;               // sent as is; set a Content-Type header for it
  double connect_timeout = 10.0;                 // seconds to establish the connection; 0 = no limit
  double read_timeout = 10.0;                    // seconds without any byte received; 0 = no limit
  double total_timeout = 0.0;                    // seconds for the whole request; 0 = no limit
  std::size_t max_reply_bytes = kMaxReplyBytes;  // a longer body fails the request
};

struct Response {
  long status = 0;
  std::string body;
};

// The request could not be made or finished: bad URL, no connection, TLS
// failure, time-out, a reply body longer than the request's limit. what()
// says which, in libcurl's words or ours.
struct Error : std::runtime_error {
  Error(const std::string& what, bool timed_out) : std::runtime_error(what), timed_out(timed_out) {}
  bool timed_out;
};

// The caller's interrupted() hook returned true: the request was abandoned.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("request interrupted") {}
};

// Performs the request on the calling thread. TLS peers are verified.
// interrupted, when given, is called at least every 100 ms while the request
// runs. Any status code is a Response; only transport failures throw.
Response perform(const Request& request, const std::function<bool()>& interrupted = {});

// The one request to the hosted service that sends data: a POST of `body` in
// json.dumps's byte form ("Content-Type: application/json"). At most `limit`
// seconds to connect, and at most `limit` seconds without a byte of the reply
// (the error then says "timed out").
Request post_json(std::string url, const json::Json& body, double limit);

// The one status policy for the hosted service's replies: 400 to 599 is a
// failure, named as the service's clients name it ("404 Client Error",
// "503 Server Error"); nullopt for any other status. Callers add their own
// message.
std::optional<std::string> status_failure(long status);

}  // namespace korvane::http
