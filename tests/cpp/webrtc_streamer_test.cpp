// The streamer's state without a browser: control messages into the queue and
// the stored values, the command wait, and close on a streamer that never
// connected.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>

#include "webrtc/webrtc_streamer.hpp"

using namespace korvane::webrtc;
using korvane::Json;
using namespace std::chrono_literals;

namespace {

// Spawns the coroutine on the shared io_context and runs it until no work is left, then rethrows
// any exception or returns the value. Tests reuse one io_context, so restart() is needed: once
// run() has returned, a later run() would return at once.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// ASSERT_TRUE(done) fails the test if the io_context runs out of work before the coroutine
// completes; it returns from this helper without rethrowing.
void run(asio::io_context& io, asio::awaitable<void> op) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  io.run();
  ASSERT_TRUE(done);
  if (error) std::rethrow_exception(error);
}

}  // namespace

// Of the seven messages, "not json" and the empty command reach neither the queue nor the
// callback, so five are called and queued. The "start" repoId replaces the seeded value.
TEST(Streamer, ControlMessagesFillTheQueueInOrderWithTheirValues) {
  auto s = std::make_shared<Streamer>("http://127.0.0.1:9", "u");
  std::vector<std::string> called;
  s->set_on_command([&](const std::string& c) {
    // The value is stored and the command queued before the callback runs.
    EXPECT_GE(s->command_queue()->size(), 1u);
    called.push_back(c);
  });
  s->set_repo_id("seeded");
  s->on_control_message(R"({"command": "start", "repoId": "me/ds"})");
  s->on_control_message(R"({"command": "select_cameras", "selected": ["b", "a"]})");
  s->on_control_message("not json");
  s->on_control_message(R"({"command": ""})");
  s->on_control_message(R"({"command": "end"})");
  s->on_control_message(R"({"command": "end_episode"})");
  s->on_control_message(R"({"command": "end_episode"})");
  EXPECT_EQ(*s->repo_id(), "me/ds");
  EXPECT_EQ(s->selected_cameras(), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(s->dataset_name());
  EXPECT_EQ(called, (std::vector<std::string>{"start", "select_cameras", "end", "end_episode", "end_episode"}));

  // Each wait returns at once with the next queued command, in the order the messages arrived.
  asio::io_context io;
  for (const char* expected : {"start", "select_cameras", "end", "end_episode", "end_episode"}) {
    EXPECT_EQ(*run(io, s->wait_for_command(0.5)), expected);
  }
  // A null repoId clears the stored value rather than keeping "me/ds".
  s->on_control_message(R"({"command": "start", "repoId": null})");
  EXPECT_FALSE(s->repo_id());
}

TEST(Streamer, CommandWaitTimesOutAndKeepsLaterCommands) {
  auto s = std::make_shared<Streamer>("http://127.0.0.1:9", "u");
  asio::io_context io;
  const auto t0 = std::chrono::steady_clock::now();
  // An empty queue makes the 0.3 s wait return an empty result; the 280 ms to 2 s bounds leave
  // room for timer slack.
  EXPECT_FALSE(run(io, s->wait_for_command(0.3)));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 280ms);
  EXPECT_LT(waited, 2s);

  // A command put from another thread wakes a wait without a limit.
  std::thread producer([&] {
    std::this_thread::sleep_for(100ms);
    s->on_control_message(R"({"command": "start"})");
  });
  // With no limit, the wait ends only when the producer queues "start" about 100 ms later.
  EXPECT_EQ(*run(io, s->wait_for_command(std::nullopt)), "start");
  producer.join();
}

TEST(Streamer, CloseWithoutConnectAndTwice) {
  auto s = std::make_shared<Streamer>("http://127.0.0.1:9", "u");
  asio::io_context io;
  // The datasetName and the queued "end" must still be there after two closes.
  s->on_control_message(R"({"command": "end", "datasetName": "d"})");
  run(io, s->close());
  run(io, s->close());
  EXPECT_FALSE(s->is_connected());
  EXPECT_FALSE(s->running());
  EXPECT_EQ(*s->dataset_name(), "d");
  EXPECT_EQ(*run(io, s->wait_for_command(0.1)), "end");
  // Without a channel, a status is dropped quietly.
  s->send_status("idle", Json::object());
}

TEST(Streamer, UpdateFrameWithoutTrackIsDropped) {
  auto s = std::make_shared<Streamer>("http://127.0.0.1:9", "u");
  // No track has this name, so the frame is dropped and no track is created.
  s->update_camera_frame("nope", {});
  EXPECT_TRUE(s->video_tracks().empty());
}
