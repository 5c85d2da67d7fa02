/*
 * A minimal HTTP/1.0 server on the loopback address that handles at most one connection per
 * serve_one call. Each pass accepts within `wait`, then reads until the request head ends, the
 * client closes, or the data passes kMaxRequestBytes. reply_for turns what was read into a reply:
 * ReplyWriter builds the error replies and GETs go to on_get. The reply is then written and the
 * sending side shut down. All waiting happens on the single io_ context through run_until, in
 * slices no longer than poll_interval, so the caller's poll runs between them. After close(),
 * serve_one throws.
 */
#include "login/callback_server.hpp"

#include <fcntl.h>

#include <array>
#include <ctime>

#include "common/clock.hpp"
#include "common/errors.hpp"

namespace korvane::login {

namespace {

void set_cloexec(int fd) {
  // The login opens a browser: the child processes must not inherit our sockets.
  const int flags = ::fcntl(fd, F_GETFD);
  // If F_GETFD fails, the flag is left unset and nothing is reported.
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The Date header's value (IMF-fixdate), independent of the locale.
std::string http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // gmtime_r gives UTC without shared state. tm_wday and tm_mon index the name tables directly,
  // and the formatted value is 29 characters, well within buf.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Only printable ASCII goes into a status line.
std::string header_safe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Every byte outside 0x20..0x7E becomes '?', including CR, LF and each byte of a UTF-8
    // sequence. So no reason phrase or header value can end a line early.
    if (u < 0x20 || u >= 0x7F) c = '?';
  }
  return out;
}

bool is_blank_line(std::string_view line) { return line.empty() || line == "\r"; }

// The end of the request head: just past the first empty line that follows
// the request line (empty lines before the request line are skipped).
std::size_t find_head_end(std::string_view data) {
  // Example: for "\r\nGET / HTTP/1.0\r\n\r\n", the leading blank line is skipped and the result is
  // the index just past the final "\n". Lines ending in bare LF work too.
  bool seen_request_line = false;
  std::size_t pos = 0;
  for (;;) {
    const auto nl = data.find('\n', pos);
    if (nl == std::string_view::npos) return std::string_view::npos;
    const bool blank = is_blank_line(data.substr(pos, nl - pos));
    if (blank && seen_request_line) return nl + 1;
    if (!blank) seen_request_line = true;
    pos = nl + 1;
  }
}

}  // namespace

// A code not listed gets "Unknown".
std::string_view reason_phrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Unknown";
  }
}

void ReplyWriter::send_response(int code, std::string_view reason) {
  // The code is recorded so that code() can report it. Every reply then carries a Date header as
  // its first header.
  code_ = code;
  out_ +=
      "HTTP/1.0 " + std::to_string(code) + " " + header_safe(reason.empty() ? reason_phrase(code) : reason) + "\r\n";
  send_header("Date", http_date());
}

void ReplyWriter::send_header(std::string_view name, std::string_view value) {
  out_ += header_safe(name);
  out_ += ": ";
  out_ += header_safe(value);
  out_ += "\r\n";
}

void ReplyWriter::end_headers() { out_ += "\r\n"; }

void ReplyWriter::write(std::string_view body) { out_ += body; }

void ReplyWriter::send_error(int code, std::string_view message) {
  // The message is sanitized once and used for both the status line and the body. For 404 the body
  // is "404 Not Found\n", so Content-Length is 14.
  const std::string text = header_safe(message.empty() ? reason_phrase(code) : message);
  const std::string body = std::to_string(code) + " " + text + "\n";
  send_response(code, text);
  send_header("Connection", "close");
  send_header("Content-Type", "text/plain; charset=utf-8");
  send_header("Content-Length", std::to_string(body.size()));
  end_headers();
  write(body);
}

bool parse_request_line(std::string_view head, HttpRequest& out) {
  while (!head.empty() && (head.front() == '\r' || head.front() == '\n')) head.remove_prefix(1);
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view words[4];
  int n = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // A fourth word rejects the line. Fewer than three words, or a third word not starting with
    // "HTTP/", is rejected after the loop.
    if (n == 3) return false;
    words[n++] = line.substr(start, i - start);
  }
  if (n != 3 || words[2].substr(0, 5) != "HTTP/") return false;
  out.method = words[0];
  out.target = words[1];
  out.version = words[2];
  out.request_line = line;
  return true;
}

bool CallbackServer::request_read(std::string_view data) {
  // True once the head is complete or the data already exceeds the cap. Either way, reading stops.
  return find_head_end(data) != std::string_view::npos || data.size() > kMaxRequestBytes;
}

std::string CallbackServer::reply_for(std::string_view data, bool client_closed, const GetHandler& on_get) {
  std::string_view head = data;
  bool too_large = false;
  // After the client closes, all the data is taken as the head, and one newline is enough. "GET
  // /callback HTTP/1.0\n" followed by a close is still answered. Data with no newline gives an
  // empty reply, and the connection is dropped.
  if (client_closed) {
    // A client that half-closes after its request line is still answered.
    if (data.find('\n') == std::string_view::npos) return {};
  } else {
    const auto end = find_head_end(data);
    // No head end means reading stopped on size. Both that and a head ending past the cap get 431.
    if (end == std::string_view::npos || end > kMaxRequestBytes) {
      too_large = true;
    } else {
      head = head.substr(0, end);
    }
  }

  HttpRequest request;
  ReplyWriter w;
  if (too_large) {
    w.send_error(431);
  } else if (!parse_request_line(head, request)) {
    w.send_error(400, "Bad request syntax");
  } else if (request.method != "GET") {
    w.send_error(501, "Unsupported method");
  } else {
    // The handler's reply is sent as it is. An empty one makes serve_one drop the connection.
    return on_get(request);
  }
  return w.take();
}

// Port 0 lets the system choose, and port_ records the port actually bound. Any failing step
// closes the acceptor and throws OSError with the system error code.
CallbackServer::CallbackServer(std::uint16_t port) : acceptor_(io_) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  asio::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) {
    set_cloexec(acceptor_.native_handle());
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) port_ = acceptor_.local_endpoint(ec).port();
  if (ec) {
    asio::error_code ignored;
    acceptor_.close(ignored);
    throw korvane::OSError(ec.value(), ec.message());
  }
}

CallbackServer::~CallbackServer() { close(); }

void CallbackServer::close() {
  asio::error_code ignored;
  acceptor_.close(ignored);
}

// Returns true as soon as done() holds, and false once deadline passes first. An exception thrown
// by poll passes straight out.
bool CallbackServer::run_until(const std::function<bool()>& done, SteadyClock::time_point deadline, const Poll& poll,
                               SteadyClock::duration poll_interval) {
  for (;;) {
    if (done()) return true;
    const auto now = SteadyClock::now();
    if (now >= deadline) return false;
    // run_for leaves io_ stopped when it runs out of work, so each slice needs a restart.
    io_.restart();
    // Each slice is the smaller of poll_interval and the time left. A 1 s wait with 50 ms polls
    // gives about 20 slices.
    io_.run_for(std::min(poll_interval, deadline - now));
    if (done()) return true;
    if (io_.stopped() && SteadyClock::now() < deadline) {
      // Nothing left to wait for; should not happen, but never spin.
      return false;
    }
    if (poll) poll();
  }
}

CallbackServer::Outcome CallbackServer::serve_one(SteadyClock::duration wait, SteadyClock::duration io_deadline,
                                                  const GetHandler& on_get, const Poll& poll,
                                                  SteadyClock::duration poll_interval) {
  if (!acceptor_.is_open()) throw std::logic_error("the callback server is closed");

  asio::ip::tcp::socket sock(io_);
  bool accepted = false;
  asio::error_code accept_ec;
  std::array<char, 4096> chunk;
  std::string data;
  bool read_done = false;
  asio::error_code read_ec;
  std::function<void()> read_more;
  std::string reply;
  bool written = false;

  // However the pass ends (an exception from poll or on_get included), no
  // operation may outlive the locals it refers to: cancel and complete them.
  struct Settle {
    CallbackServer& server;
    asio::ip::tcp::socket& sock;
    // Settle is declared after the locals that the handlers capture, so it is destroyed first.
    // Cancelling and closing make pending handlers complete with operation_aborted, and run()
    // drains them while those locals still exist.
    ~Settle() {
      asio::error_code ignored;
      server.acceptor_.cancel(ignored);
      sock.close(ignored);
      server.io_.restart();
      server.io_.run();
    }
  } settle{*this, sock};

  const auto wait_end = SteadyClock::now() + wait;
  acceptor_.async_accept(sock, [&](const asio::error_code& ec) {
    accepted = true;
    accept_ec = ec;
  });
  // When the wait ends, the pending accept is cancelled. Running io_ to completion lets an accept
  // that had already finished report success instead.
  if (!run_until([&] { return accepted; }, wait_end, poll, poll_interval)) {
    asio::error_code ignored;
    acceptor_.cancel(ignored);
    io_.restart();
    io_.run();  // a connection that slipped in meanwhile is still served
  }
  if (accept_ec) {
    if (accept_ec != asio::error::operation_aborted) {
      // Accepting fails (say, out of descriptors): wait out the pass rather than spin.
      run_until([] { return false; }, wait_end, poll, poll_interval);
    }
    // A cancelled accept just means no client came in this pass.
    return Outcome::Idle;
  }
  set_cloexec(sock.native_handle());

  // One deadline, counted from the accept, covers both reading and writing.
  const auto io_end = SteadyClock::now() + io_deadline;
  // read_more re-arms itself after each chunk of up to 4096 bytes, until request_read is satisfied
  // or a read fails.
  read_more = [&] {
    sock.async_read_some(asio::buffer(chunk), [&](const asio::error_code& ec, std::size_t n) {
      if (ec) {
        read_ec = ec;
        read_done = true;
        return;
      }
      data.append(chunk.data(), n);
      if (request_read(data)) {
        read_done = true;
        return;
      }
      read_more();
    });
  };
  read_more();
  if (!run_until([&] { return read_done; }, io_end, poll, poll_interval)) return Outcome::Dropped;
  // End of stream counts as a finished read and marks the client as closed. Any other read error
  // drops the connection unanswered.
  if (read_ec && read_ec != asio::error::eof) return Outcome::Dropped;

  reply = reply_for(data, /*client_closed=*/bool(read_ec), on_get);
  if (reply.empty()) return Outcome::Dropped;

  asio::async_write(sock, asio::buffer(reply), [&](const asio::error_code&, std::size_t) { written = true; });
  // Served is returned once this wait ends, whether or not the write completed before io_end. The
  // send side is then shut down, and Settle closes the socket.
  run_until([&] { return written; }, io_end, poll, poll_interval);
  asio::error_code ignored;
  sock.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  return Outcome::Served;
}

}  // namespace korvane::login
