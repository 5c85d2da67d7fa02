#include "common/http.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

using namespace korvane::http;

TEST(Http, UrlEncode) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc-._~XYZ019", "abc-._~XYZ019"},
      {"a b&c=d", "a%20b%26c%3Dd"},
      {"100%", "100%25"},
      {"\xc3\xa9/?#", "%C3%A9%2F%3F%23"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_encode(c.in), c.out) << c.in;
}

// A port that listens but never accepts: connecting succeeds at the TCP level
// (the backlog), and the reply never comes.
TEST(Http, ReadTimeoutAndClosedPort) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";

  Request silent;
  silent.url = url;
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
  EXPECT_THROW(perform(interrupted, [&] { return ++polls >= 3; }), Interrupted);
  close(fd);

  Request refused;
  refused.url = url;
  try {
    perform(refused);
    FAIL() << "expected a connection error";
  } catch (const Error& e) {
    EXPECT_FALSE(e.timed_out);
  }
}
