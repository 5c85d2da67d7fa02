#include "common/loop_thread.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <future>
#include <memory>

namespace korvane {
namespace {

int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

bool runs_posted_work(LoopThread& loop) {
  std::promise<void> ran;
  auto done = ran.get_future();
  asio::post(loop.context(), [&ran] { ran.set_value(); });
  return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// A process that makes loop after loop (serve mode: one per session) holds
// the descriptors of as many as ever ran at once, and a loop taken over from
// an earlier owner is not stopped by that owner's late stop request.
TEST(LoopThread, LoopsOneAfterAnotherKeepTheirDescriptorsFlatAndRunTheirWork) {
  int after_first = 0;
  for (int i = 0; i < 20; ++i) {
    auto loop = std::make_unique<LoopThread>();
    loop->start();
    ASSERT_TRUE(runs_posted_work(*loop)) << "loop " << i;
    loop->request_stop();
    ASSERT_TRUE(loop->wait_stopped(std::chrono::seconds(5)));
    loop.reset();  // a second stop request, queued behind the first
    if (i == 0) after_first = open_descriptors();
  }
  EXPECT_EQ(open_descriptors(), after_first);
}

TEST(LoopThread, WorkPostedToARetiredLoopRunsOnItsNextOwner) {
  asio::io_context* retired = nullptr;
  {
    LoopThread loop;
    loop.start();
    loop.request_stop();
    ASSERT_TRUE(loop.wait_stopped(std::chrono::seconds(5)));
    retired = &loop.context();
  }
  // A late completion of something the first owner started.
  std::promise<void> ran;
  asio::post(*retired, [&ran] { ran.set_value(); });
  LoopThread next;
  next.start();
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(runs_posted_work(next));
}

}  // namespace
}  // namespace korvane
