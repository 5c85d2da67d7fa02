// A blocking HTTP client on libcurl, for JSON requests to the hosted service.
#pragma once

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
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as is; set a Content-Type header for it
  double connect_timeout = 10.0;     // seconds to establish the connection; 0 = no limit
  double read_timeout = 10.0;        // seconds without any byte received; 0 = no limit
  double total_timeout = 0.0;        // seconds for the whole request; 0 = no limit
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

// Request with a JSON body ("Content-Type: application/json").
Request json_post(std::string url, std::string json_body, double connect_timeout, double read_timeout);


}  // namespace korvane::http
