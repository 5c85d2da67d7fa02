/*
 * Runs one HTTP request to the end on the calling thread through libcurl's multi interface. Using
 * the multi interface lets the loop in perform check the caller's interrupt hook and its own read
 * time-out between polls. The request's fields become easy-handle options, and collect writes the
 * reply body into a Sink capped at max_reply_bytes. Easy and Multi own their handles and free them
 * on every way out, including throws. Transport failures throw Error or Interrupted; any status
 * comes back in the Response.
 */
#include "common/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include "common/clock.hpp"

namespace korvane::http {

namespace {

// call_once runs curl_global_init once per process, even when the first requests start on several
// threads at the same time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  std::size_t limit;
  bool too_long = false;
};

// Taking fewer bytes than offered makes libcurl end the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  auto* sink = static_cast<Sink*>(out);
  const std::size_t len = size * n;
  // The room left is limit minus min(limit, size), which cannot underflow. With a limit of
  // 1048576, a body of 1048000 and a chunk of 1000, 1000 > 576 marks the body too long.
  if (len > sink->limit - std::min(sink->limit, sink->body->size())) {
    sink->too_long = true;
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

// A positive time under a millisecond becomes 1 rather than 0, which libcurl reads as no limit;
// 0.0004 gives 1 and 2.5 gives 2500.
long to_ms(double seconds) { return seconds <= 0 ? 0L : std::max(1L, static_cast<long>(seconds * 1000.0)); }

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

struct Multi {
  CURLM* m = curl_multi_init();
  ~Multi() {
    if (m) curl_multi_cleanup(m);
  }
};

}  // namespace

Response perform(const Request& request, const std::function<bool()>& interrupted) {
  global_init();
  Easy easy;
  Multi multi;
  if (!easy.h || !multi.m) throw Error("cannot create an HTTP handle", false);
  Response response;
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which it needs when running off the main
  // thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  Sink sink{&response.body, request.max_reply_bytes};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // A body announced longer than the limit is refused before it is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_reply_bytes));
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // libcurl keeps this pointer rather than a copy; the body lives in request, which outlasts the
    // call.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  for (const auto& line : request.headers) easy.headers = curl_slist_append(easy.headers, line.c_str());
  // libcurl adds "Expect: 100-continue" to larger POSTs; the service doesn't need it.
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  // With 0 the option is not set, so libcurl's own default connect limit applies.
  if (request.connect_timeout > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(request.connect_timeout));
  // The read time-out (no byte for read_timeout seconds once connected) is
  // kept by the loop below: libcurl's low-speed check averages over several
  // seconds and would let a silent server run past it.
  if (request.total_timeout > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(request.total_timeout));

  curl_multi_add_handle(multi.m, h);
  CURLcode result = CURLE_OK;
  std::optional<SteadyClock::time_point> last_progress;  // set once connected
  curl_off_t last_bytes = -1;
  // Counts bytes moved both ways plus header bytes; any change restarts the clock. With
  // read_timeout 10 and the count stuck since t=3, this turns true at the first check after t=13,
  // about 100 ms later at most.
  auto silent_too_long = [&] {
    if (request.read_timeout <= 0) return false;
    curl_off_t connect_us = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
    if (connect_us <= 0) return false;  // still connecting: the connect time-out applies
    curl_off_t down = 0, up = 0;
    long header_bytes = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &header_bytes);
    const curl_off_t bytes = down + up + header_bytes;
    const auto now = SteadyClock::now();
    if (!last_progress || bytes != last_bytes) {
      last_progress = now;
      last_bytes = bytes;
      return false;
    }
    return now - *last_progress > std::chrono::duration<double>(request.read_timeout);
  };
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.m, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.m, h);
      throw Error(curl_multi_strerror(mc), false);
    }
    // No running transfer means it ended; the message queue holds its result code.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.m, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    // Waits up to 100 ms for socket activity, so the loop does not spin and the hook and silence
    // checks run at least that often.
    curl_multi_poll(multi.m, nullptr, 0, 100, nullptr);
    if (interrupted && interrupted()) {
      curl_multi_remove_handle(multi.m, h);
      throw Interrupted();
    }
    if (silent_too_long()) {
      curl_multi_remove_handle(multi.m, h);
      throw Error(
          "Operation timed out: no reply within " + std::to_string(to_ms(request.read_timeout)) + " milliseconds",
          true);
    }
  }
  curl_multi_remove_handle(multi.m, h);
  // Checked before the result, because a refused write shows up as a plain write error.
  // CURLE_FILESIZE_EXCEEDED comes from a length announced in advance.
  if (sink.too_long || result == CURLE_FILESIZE_EXCEEDED) {
    throw Error("reply body longer than " + std::to_string(request.max_reply_bytes) + " bytes", false);
  }
  if (result != CURLE_OK) {
    // timed_out is set only for libcurl's own connect or total time-outs; the read time-out above
    // sets it itself.
    const bool timed_out = result == CURLE_OPERATION_TIMEDOUT;
    throw Error(curl_easy_strerror(result), timed_out);
  }
  // Any status, 404 or 503 included, is returned; judging it is left to status_failure.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Request post_json(std::string url, const json::Json& body, double limit) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back("Content-Type: application/json");
  r.body = json::python_json_dumps(body);
  r.connect_timeout = limit;
  r.read_timeout = limit;
  // No total limit, so a slow but steady reply is not cut off; `limit` bounds connecting and each
  // silence separately.
  r.total_timeout = 0;
  return r;
}

// 404 gives "404 Client Error", 503 gives "503 Server Error", and 302 or 200 give nullopt.
std::optional<std::string> status_failure(long status) {
  if (status < 400 || status > 599) return std::nullopt;
  return std::to_string(status) + (status < 500 ? " Client Error" : " Server Error");
}

}  // namespace korvane::http
