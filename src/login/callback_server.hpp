// A minimal HTTP/1.0 server on the IPv4 loopback address that serves one
// request per connection and one connection at a time, on the calling thread.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include "common/clock.hpp"

namespace korvane::login {

struct HttpRequest {
  std::string method;
  std::string target;   // as received: path and query
  std::string version;  // e.g. "HTTP/1.1"
  std::string request_line;
};

// Builds one reply the way a request handler writes it: status line, headers,
// the end of the header block, then body bytes.
class ReplyWriter {
 public:
  // Status line and the headers the server adds of its own accord (Date).
  void send_response(int code, std::string_view reason = {});
  void send_header(std::string_view name, std::string_view value);
  void end_headers();
  void write(std::string_view body);
  // A complete error reply; `message` is the reason phrase (the standard one
  // when empty) and is repeated in the short text body.
  void send_error(int code, std::string_view message = {});

  int code() const { return code_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  int code_ = 0;
};

// The standard reason phrase of a status code ("OK", "Not Found", ...).
std::string_view reason_phrase(int code);

class CallbackServer {
 public:
  // Answers a GET request with the complete reply bytes; an empty reply drops
  // the connection unanswered.
  using GetHandler = std::function<std::string(const HttpRequest&)>;
  // Called at least every `poll_interval` while the server waits for a
  // connection or for a client; it may throw to abandon the pass (the
  // connection in hand is closed unanswered and the error passes on).
  using Poll = std::function<void()>;

  // Binds 127.0.0.1:port (SO_REUSEADDR, so a port left in TIME_WAIT can be
  // taken again) and listens. Throws korvane::OSError when that fails.
  explicit CallbackServer(std::uint16_t port);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  std::uint16_t port() const { return port_; }

  enum class Outcome {
    Idle,     // no connection within `wait`
    Served,   // a reply was written (or the client went away meanwhile)
    Dropped,  // the client sent nothing usable before the deadline or hung up
  };

  // One pass: waits up to `wait` for a connection; when one arrives, reads
  // its request, answers it (GET through `on_get`; other methods and
  // malformed requests with an error reply of the server's own) and closes
  // it. Reading the request and writing the reply must end within
  // `io_deadline` from the accept, or the connection is dropped.
  Outcome serve_one(SteadyClock::duration wait, SteadyClock::duration io_deadline, const GetHandler& on_get,
                    const Poll& poll, SteadyClock::duration poll_interval = std::chrono::milliseconds(100));

  // Stops listening and releases the port. Idempotent.
  void close();
  bool is_open() const { return acceptor_.is_open(); }

  // Requests larger than this (request line and headers) are refused.
  static constexpr std::size_t kMaxRequestBytes = 64 * 1024;

  // Whether reading a request can stop once `data` has arrived: the head is
  // complete or too large.
  static bool request_read(std::string_view data);
  // The reply to the bytes a client sent, read until request_read() held or
  // the client half-closed (client_closed): GET through `on_get`; other
  // methods and malformed or too large requests get an error reply of the
  // server's own. Empty: drop the connection unanswered.
  static std::string reply_for(std::string_view data, bool client_closed, const GetHandler& on_get);

 private:
  // Runs the I/O context in slices until done() holds, the deadline passes or
  // poll throws. Returns whether done() holds.
  bool run_until(const std::function<bool()>& done, SteadyClock::time_point deadline, const Poll& poll,
                 SteadyClock::duration poll_interval);

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

// Parses the request line of a request head ("METHOD target HTTP/x.y").
// Returns false when it is malformed.
bool parse_request_line(std::string_view head, HttpRequest& out);

}  // namespace korvane::login
