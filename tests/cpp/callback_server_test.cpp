/*
 * Exercises the one-shot login callback server over real loopback sockets. Each test binds a
 * server on a free port, starts a Client thread that speaks raw bytes to it, then calls serve_one
 * on the test thread and checks the returned Outcome and the reply text. serve_one takes an accept
 * wait, a per-request deadline, a handler that turns an HttpRequest into reply bytes (built here
 * with ReplyWriter), a poll callback and, in some tests, a poll interval. The client is created
 * before serve_one runs, and join afterwards returns everything the client read until its read
 * failed.
 */
#include "login/callback_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/errors.hpp"

using namespace korvane::login;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

// A client on its own thread: connects, sends `request` (optionally in
// pieces with pauses), half-closes when asked, and reads the whole reply.
struct Client {
  // Runs the whole exchange; the constructor starts it and join waits for it.
  std::thread thread;
  // Written only by the client thread and read only after join, so it needs no lock.
  std::string reply;

  // With piece 0 the request goes out in one write; otherwise it is sent piece bytes at a time,
  // sleeping pause after each write.
  Client(std::uint16_t port, std::string request, bool half_close = false, std::chrono::milliseconds pause = 0ms,
         std::size_t piece = 0) {
    // Arguments are captured by copy so the thread still has them after the constructor returns.
    thread = std::thread([=, this] {
      asio::io_context io;
      tcp::socket s(io);
      asio::error_code ec;
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
      if (ec) return;
      // A 10-byte request with piece 1 gives ten one-byte writes; with piece 0 step is 10 and
      // there is a single write.
      const std::size_t step = piece ? piece : request.size();
      // Checking !ec stops sending once a write fails, for example after the server has dropped
      // the connection.
      for (std::size_t i = 0; i < request.size() && !ec; i += step) {
        asio::write(s, asio::buffer(request.data() + i, std::min(step, request.size() - i)), ec);
        if (pause.count()) std::this_thread::sleep_for(pause);
      }
      // Shutting the send side gives the server end-of-file, so a request without its blank line,
      // or with no bytes at all, ends at once instead of waiting out a deadline.
      if (half_close) s.shutdown(tcp::socket::shutdown_send, ec);
      char buf[4096];
      // Reads until read_some reports an error; end-of-file after the server closes the connection
      // is the normal way out.
      for (;;) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        reply.append(buf, n);
      }
    });
  }
  // Call this only after serve_one has returned on the same thread, since the client finishes
  // reading only once the server ends the connection.
  std::string join() {
    thread.join();
    return reply;
  }
};

// Answers 200 with the parsed request target as the body, so a test can read back exactly what the
// server parsed.
std::string echo_target(const HttpRequest& r) {
  ReplyWriter w;
  w.send_response(200);
  w.send_header("Content-type", "text/plain");
  w.end_headers();
  w.write(r.target);
  return w.take();
}

// Text before the first CRLF, or the whole reply when there is none, because npos makes substr
// take everything.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// Everything after the first blank line; empty when the reply has no header end, as when the
// server closed without answering.
std::string body(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// Poll callback for tests that do not observe polling.
const CallbackServer::Poll no_poll = [] {};

}  // namespace

// Each case is a separate connection served in turn by one server. The cases cover lenient parsing
// (bare LF, a leading blank line, extra whitespace, end-of-file after the request line) and each
// error status. Every reply is expected as HTTP/1.0 with a Date header, whatever version the
// request named.
TEST(CallbackServer, AnswersEachKindOfRequest) {
  struct Case {
    std::string request;
    bool half_close;
    std::string status;
    std::string body;
  } cases[] = {
      {"GET /callback?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", false, "HTTP/1.0 200 OK", "/callback?x=1"},
      {"GET /a HTTP/1.0\n\n", false, "HTTP/1.0 200 OK", "/a"},
      {"\r\nGET /lead HTTP/1.0\r\n\r\n", false, "HTTP/1.0 200 OK", "/lead"},
      {"GET /eof HTTP/1.0\r\n", true, "HTTP/1.0 200 OK", "/eof"},
      {"GET  /two-spaces\tHTTP/1.1\r\n\r\n", false, "HTTP/1.0 200 OK", "/two-spaces"},
      {"POST /callback?username=x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, "HTTP/1.0 501 Unsupported method",
       "501 Unsupported method\n"},
      {"HEAD / HTTP/1.0\r\n\r\n", false, "HTTP/1.0 501 Unsupported method", "501 Unsupported method\n"},
      {"GET /a b HTTP/1.0\r\n\r\n", false, "HTTP/1.0 400 Bad request syntax", "400 Bad request syntax\n"},
      {"GET /nover\r\n\r\n", false, "HTTP/1.0 400 Bad request syntax", "400 Bad request syntax\n"},
      {"GET / FTP/1.0\r\n\r\n", false, "HTTP/1.0 400 Bad request syntax", "400 Bad request syntax\n"},
      {"GET /" + std::string(70000, 'a') + " HTTP/1.0\r\n\r\n", false, "HTTP/1.0 431 Request Header Fields Too Large",
       "431 Request Header Fields Too Large\n"},
  };
  // Port 0 lets the system choose a free port, which port() then reports.
  CallbackServer server(0);
  for (const auto& c : cases) {
    Client client(server.port(), c.request, c.half_close);
    EXPECT_EQ(server.serve_one(5s, 5s, echo_target, no_poll), CallbackServer::Outcome::Served);
    const std::string reply = client.join();
    // Only the first 40 request characters label a failure, keeping the 70000-byte case readable.
    EXPECT_EQ(status_line(reply), c.status) << c.request.substr(0, 40);
    EXPECT_EQ(body(reply), c.body) << c.request.substr(0, 40);
    EXPECT_NE(reply.find("\r\nDate: "), std::string::npos);
  }
}

// A 300 ms accept wait with a 20 ms poll interval allows about 15 polls; expecting at least 5
// leaves room for a slow machine, and the 3 s bound shows the wait ends even though no client
// comes.
TEST(CallbackServer, IdlePassEndsAfterTheWaitAndPollsMeanwhile) {
  CallbackServer server(0);
  int polls = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server.serve_one(
                300ms, 5s, echo_target, [&] { ++polls; }, 20ms),
            CallbackServer::Outcome::Idle);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
  EXPECT_GE(polls, 5);
}

// The loop runs twice: once with only header bytes arriving, once with a request line sent first.
// Even the shorter payload, "Host: x\r\n\r\n", is 11 bytes at 100 ms each, about 1.1 s, well past
// the 400 ms deadline, so the request never completes.
TEST(CallbackServer, SilentOrSlowClientIsDroppedAtTheDeadline) {
  CallbackServer server(0);
  for (const std::string& partial : {std::string(), std::string("GET /callback?username=x HTTP/1.0\r\n")}) {
    // Sends one byte every 100 ms: never finishes within the deadline.
    Client slow(server.port(), partial + "Host: x\r\n\r\n", false, 100ms, 1);
    const auto t0 = std::chrono::steady_clock::now();
    int handled = 0;
    EXPECT_EQ(server.serve_one(
                  5s, 400ms,
                  [&](const HttpRequest& r) {
                    ++handled;
                    return echo_target(r);
                  },
                  no_poll),
              CallbackServer::Outcome::Dropped);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // A request cut off by the deadline never reaches the handler.
    EXPECT_EQ(handled, 0);
    slow.join();
    // The next client is served normally.
    Client next(server.port(), "GET /next HTTP/1.0\r\n\r\n");
    EXPECT_EQ(server.serve_one(5s, 5s, echo_target, no_poll), CallbackServer::Outcome::Served);
    EXPECT_EQ(body(next.join()), "/next");
  }
}

// An empty request followed by a half-close gives the server end-of-file before any request line,
// which is expected to count as Dropped, with nothing written back.
TEST(CallbackServer, ClientThatHangsUpUnansweredIsDropped) {
  CallbackServer server(0);
  Client quitter(server.port(), "", true);
  EXPECT_EQ(server.serve_one(5s, 5s, echo_target, no_poll), CallbackServer::Outcome::Dropped);
  EXPECT_EQ(quitter.join(), "");
}

// An exception from the poll or from the handler leaves serve_one. The pending connection is then
// closed without a reply, and a later serve_one still accepts and serves normally.
TEST(CallbackServer, AnExceptionFromPollOrHandlerLeavesTheServerUsable) {
  CallbackServer server(0);
  struct Stop {};
  // From the poll, while a client has connected but sent nothing.
  Client silent(server.port(), "", false);
  // The 10 ms poll interval makes the throwing poll run soon after the silent client connects.
  EXPECT_THROW(server.serve_one(
                   5s, 5s, echo_target, [] { throw Stop{}; }, 10ms),
               Stop);
  EXPECT_EQ(silent.join(), "");  // closed unanswered
  // From the handler.
  Client one(server.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_THROW(server.serve_one(
                   5s, 5s, [](const HttpRequest&) -> std::string { throw Stop{}; }, no_poll),
               Stop);
  // The handler threw before producing any bytes, so the client reads nothing.
  EXPECT_EQ(one.join(), "");
  Client two(server.port(), "GET /again HTTP/1.0\r\n\r\n");
  EXPECT_EQ(server.serve_one(5s, 5s, echo_target, no_poll), CallbackServer::Outcome::Served);
  EXPECT_EQ(body(two.join()), "/again");
}

// Binding a port held by a live server throws korvane::OSError carrying EADDRINUSE and the system
// message. close releases the port, so a new server can bind the same number straight away.
TEST(CallbackServer, PortInUseFailsAndClosingReleasesThePort) {
  auto server = std::make_unique<CallbackServer>(0);
  const auto port = server->port();
  try {
    CallbackServer second(port);
    FAIL() << "a second server took a port in use";
  } catch (const korvane::OSError& e) {
    EXPECT_EQ(e.error_number, EADDRINUSE);
    EXPECT_STREQ(e.what(), "Address already in use");
  }
  server->close();
  EXPECT_FALSE(server->is_open());
  CallbackServer again(port);  // free again at once
  EXPECT_EQ(again.port(), port);
}

TEST(ReplyWriter, KeepsOutsideTextOutOfTheHead) {
  ReplyWriter w;
  w.send_error(400, "bad\r\nX-Injected: 1");
  const std::string reply = w.take();
  EXPECT_EQ(status_line(reply), "HTTP/1.0 400 bad??X-Injected: 1");
  EXPECT_EQ(reply.find("\r\nX-Injected"), std::string::npos);
}
