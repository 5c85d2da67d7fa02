/*
 * Tests the HTTP client's perform against loopback listeners: one that never accepts, one whose
 * server trickles or goes silent, one whose body runs past a byte limit, and a port closed after
 * use. It also checks how post_json builds a request and which statuses status_failure turns into
 * a failure. Each test owns a Listener. Where a server thread is used, it accepts one connection
 * per case. It must be joined only after perform returns, since until the client connects it is
 * blocked in accept. Error's timed_out flag tells a time-out from other failures.
 */
#include "common/http.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace korvane::http;

// A loopback port that listens; accepting is up to the test.
struct Listener {
  // Stays -1 unless binding, listening and reading back the port all succeed; each test asserts it
  // is non-negative before using url.
  int fd = -1;
  std::string url;
  Listener() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // Value-initialised, so sin_port is 0 and bind picks a free port; getsockname then writes the
    // chosen port back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Any failing step closes the socket and leaves fd at -1 and url empty.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(s);
      return;
    }
    fd = s;
    url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
  }
  ~Listener() { close_now(); }
  // Setting fd to -1 after closing means the destructor does nothing after an explicit close_now,
  // rather than closing the same number twice.
  void close_now() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// A port that listens but never accepts: connecting succeeds at the TCP level
// (the backlog), and the reply never comes.
TEST(Http, ReadTimeoutAndClosedPort) {
  Listener listener;
  ASSERT_GE(listener.fd, 0);
  const std::string url = listener.url;

  Request silent;
  silent.url = url;
  // The 5 s bound below checks that perform gives up soon after this 1 s limit instead of hanging
  // on the silent connection.
  silent.read_timeout = 1.0;
  auto t0 = std::chrono::steady_clock::now();
  try {
    perform(silent);
    FAIL() << "expected a time-out";
  } catch (const Error& e) {
    EXPECT_TRUE(e.timed_out) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  int polls = 0;
  Request interrupted;
  interrupted.url = url;
  // The callback is polled while perform waits and returns true on its third call; perform must
  // then throw Interrupted. No read_timeout is set here, so only the poll can end the wait.
  EXPECT_THROW(perform(interrupted, [&] { return ++polls >= 3; }), Interrupted);
  // With the listening socket closed, the same port refuses connections, so the next request fails
  // with an error whose timed_out is false.
  listener.close_now();

  Request refused;
  refused.url = url;
  try {
    perform(refused);
    FAIL() << "expected a connection error";
  } catch (const Error& e) {
    EXPECT_FALSE(e.timed_out);
  }
}

// A server that takes the request and then answers slowly: the read time-out
// is the longest silence, not the whole reply.
TEST(Http, ReadTimeoutCountsSilence) {
  Listener listener;
  ASSERT_GE(listener.fd, 0);
  const int fd = listener.fd;
  const std::string url = listener.url;
  // The reply in pieces: header lines, then the body in two parts.
  const std::vector<std::string> reply = {
      "HTTP/1.1 200 OK\r\n", "Content-Length: 6\r\n", "Connection: close\r\n", "\r\n", "abc", "def"};

  struct Case {
    const char* name;
    std::chrono::milliseconds gap;  // between the bytes of the reply
    bool times_out;
  } cases[] = {{"trickle within the limit", std::chrono::milliseconds(300), false},
               {"silent past the limit", std::chrono::milliseconds(1600), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 300 ms gaps the six pieces take about 1.8 s in all, longer than the 1 s read limit, so
    // success proves that the limit applies to each silence and not to the whole reply.
    std::thread server([&] {
      int conn = accept(fd, nullptr, nullptr);
      char buf[4096];
      (void)!read(conn, buf, sizeof buf);
      for (const auto& piece : reply) {
        std::this_thread::sleep_for(c.gap);
        // A non-blocking one-byte recv returning 0 means the client has closed its end, so the
        // server stops instead of sleeping through the remaining gaps.
        if (recv(conn, buf, 1, MSG_DONTWAIT) == 0) break;  // the client gave up
        if (send(conn, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
      }
      close(conn);
    });
    Request r;
    r.url = url;
    r.read_timeout = 1.0;
    const auto t0 = std::chrono::steady_clock::now();
    if (c.times_out) {
      try {
        perform(r);
        ADD_FAILURE() << "expected a time-out";
      } catch (const Error& e) {
        EXPECT_TRUE(e.timed_out) << e.what();
      }
      const auto took = std::chrono::steady_clock::now() - t0;
      // At least 900 ms: the client must have waited out the 1.6 s gap up to about its 1 s limit
      // rather than failing early.
      EXPECT_GE(took, std::chrono::milliseconds(900));
      EXPECT_LT(took, std::chrono::seconds(5));
    } else {
      try {
        Response resp = perform(r);
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, "abcdef");
      } catch (const Error& e) {
        ADD_FAILURE() << e.what();
      }
    }
    server.join();
  }
}

// A reply body longer than the request's limit fails the request, whether its
// length is announced or it simply keeps coming; one at the limit is taken.
TEST(Http, ReplyBodyLimit) {
  Listener listener;
  ASSERT_GE(listener.fd, 0);
  struct Case {
    const char* name;
    std::size_t body;
    bool announced;
    bool fails;
  } cases[] = {{"at the limit", 1000, true, false},
               {"announced past the limit", 1001, true, true},
               {"streamed past the limit", 200000, false, true},
               {"streamed within the limit", 1000, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread server([&] {
      int conn = accept(listener.fd, nullptr, nullptr);
      char buf[4096];
      (void)!read(conn, buf, sizeof buf);
      std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
      // Without Content-Length the body runs until the connection closes, so the client can only
      // find the overrun by counting bytes as they arrive.
      if (c.announced) reply += "Content-Length: " + std::to_string(c.body) + "\r\n";
      reply += "\r\n" + std::string(c.body, 'x');
      (void)!send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(conn);
    });
    Request r;
    r.url = listener.url;
    // With a limit of 1000, a 1000-byte body is accepted and a 1001-byte one fails.
    r.max_reply_bytes = 1000;
    if (c.fails) {
      try {
        perform(r);
        ADD_FAILURE() << "expected a failure";
      } catch (const Error& e) {
        EXPECT_FALSE(e.timed_out);
        EXPECT_NE(std::string(e.what()).find("longer than 1000 bytes"), std::string::npos) << e.what();
      }
    } else {
      EXPECT_EQ(perform(r).body.size(), c.body);
    }
    server.join();
  }
  // A default Request carries kMaxReplyBytes as its limit.
  EXPECT_EQ(Request{}.max_reply_bytes, kMaxReplyBytes);
}

TEST(Http, PostJsonToTheServiceHasOneByteFormAndOneStatusRule) {
  korvane::json::Json body = korvane::json::Json::object();
  body["userId"] = "op\u00e9";
  body["fps"] = 30;
  const Request r = post_json("http://127.0.0.1:1/sessions/end", body, 7.0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"userId": "op\u00e9", "fps": 30})");
  EXPECT_EQ(r.headers, std::vector<std::string>{"Content-Type: application/json"});
  // The one timeout argument sets both the connect and read limits, while total_timeout stays 0.0.
  EXPECT_EQ(r.connect_timeout, 7.0);
  EXPECT_EQ(r.read_timeout, 7.0);
  EXPECT_EQ(r.total_timeout, 0.0);
  struct {
    long status;
    std::optional<std::string> failure;
  } cases[] = {{200, std::nullopt},       {204, std::nullopt},       {302, std::nullopt},
               {399, std::nullopt},       {400, "400 Client Error"}, {404, "404 Client Error"},
               {499, "499 Client Error"}, {500, "500 Server Error"}, {599, "599 Server Error"},
               {600, std::nullopt}};
  // 400–499 map to "Client Error" and 500–599 to "Server Error"; every other code in the table,
  // 3xx and 600 included, gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(status_failure(c.status), c.failure) << c.status;
}
