#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/errors.hpp"
#include "flight/client.hpp"
#include "recording/frame.hpp"
#include "recording/uploader.hpp"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

// A port that listens but never accepts: TCP connects (the backlog), and the
// server never speaks.
struct BlackHole {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  BlackHole() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 16);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~BlackHole() { close(fd); }
  std::string location() const { return "grpc://127.0.0.1:" + std::to_string(port); }
};

recording::Frame frame_with_state(double t) {
  recording::Frame f;
  f.timestamp = t;
  f.state_kind = recording::Frame::State::Valid;
  f.state = {1.0, 2.0};
  return f;
}

struct Lines {
  std::mutex m;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> printer() {
    return [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(m);
      lines.push_back(l);
    };
  }
};

// A pool that uploads to a server that never answers; its printed lines.
struct SilentServerPool {
  BlackHole hole;
  Lines out;
  std::shared_ptr<recording::Uploader> pool;
  explicit SilentServerPool(std::chrono::milliseconds deadline) {
    recording::Uploader::Options options;
    options.deadline = deadline;
    options.print = out.printer();
    pool = recording::Uploader::create(flight::parse_location(hole.location()), "u", options);
  }
  // Queues frames with the timestamps from, from + 1, ... below to.
  void submit(int from, int to) {
    for (int i = from; i < to; ++i) pool->submit(frame_with_state(i));
  }
};

}  // namespace

TEST(FlightClient, DeadlineEndsAStuckCall) {
  BlackHole hole;
  flight::FlightClient client(flight::parse_location(hole.location()));
  flight::RecordBatch batch({flight::Column::float64("x", {1.0})});
  const auto start = std::chrono::steady_clock::now();
  try {
    client.put({"robot_data"}, batch, 300ms);
    FAIL() << "no error";
  } catch (const flight::FlightError& e) {
    EXPECT_NE(std::string(e.what()).find("DEADLINE_EXCEEDED"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Uploader, ReportsEachFrameInTurn) {
  SilentServerPool silent(200ms);
  auto& out = silent.out;
  auto& pool = silent.pool;
  recording::Frame no_state;
  no_state.episode_end = true;
  auto episode_end = frame_with_state(2.0);
  episode_end.episode_end = true;
  std::vector<recording::Uploader::Handle> handles;
  handles.push_back(pool->submit(frame_with_state(1.0)));
  handles.push_back(pool->submit(std::move(no_state)));
  handles.push_back(pool->submit(std::move(episode_end)));
  ASSERT_TRUE(pool->wait_sent(pool->reserved(), 20s));
  for (auto& h : handles) {
    ASSERT_EQ(h.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(h.get());
  }
  ASSERT_EQ(out.lines.size(), 4u);
  EXPECT_EQ(out.lines[0].rfind("Flight error: DEADLINE_EXCEEDED", 0), 0u) << out.lines[0];
  EXPECT_EQ(out.lines[1], "Error sending data: observation must contain 'state' key");
  EXPECT_EQ(out.lines[2], "[gRPC Client] Sending episode_end=True");
  EXPECT_EQ(out.lines[3].rfind("Flight error: DEADLINE_EXCEEDED", 0), 0u) << out.lines[3];

  pool->close();
  EXPECT_THROW(pool->submit(frame_with_state(3.0)), recording::PoolClosed);
  EXPECT_TRUE(pool->wait_workers_done(5s));
}

TEST(Uploader, AbandonedTurnIsSkipped) {
  BlackHole hole;
  recording::Uploader::Options options;
  options.deadline = 100ms;
  auto pool = recording::Uploader::create(flight::parse_location(hole.location()), "u", options);
  const auto mine = pool->reserve();
  auto queued = pool->submit(frame_with_state(1.0));
  EXPECT_NE(queued.wait_for(300ms), std::future_status::ready);  // waits for my turn
  pool->abandon(mine);
  EXPECT_EQ(queued.wait_for(10s), std::future_status::ready);
  pool->close();
}

// A flush waits for the frames queued so far: once a send has run out of its
// deadline the frames it waits for fail at once, each with its line, instead
// of each taking the deadline. A frame queued after the flush is tried again.
TEST(Uploader, AFlushFailsTheFramesBehindASendThatRanOutOfItsDeadline) {
  SilentServerPool silent(250ms);
  silent.submit(0, 20);
  const auto start = std::chrono::steady_clock::now();
  silent.pool->drain(20);
  ASSERT_TRUE(silent.pool->wait_sent(20, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);  // 20 deadlines would be 5 s
  silent.submit(20, 21);
  ASSERT_TRUE(silent.pool->wait_sent(21, 20s));
  const std::string stalled =
      "Error sending data: not sent: the recording server did not answer an earlier upload within 0.25 s";
  std::lock_guard<std::mutex> lock(silent.out.m);
  const auto& lines = silent.out.lines;
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0].rfind("Flight error: DEADLINE_EXCEEDED", 0), 0u) << lines[0];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), std::vector<std::string>(19, stalled));
  EXPECT_EQ(lines[20].rfind("Flight error: DEADLINE_EXCEEDED", 0), 0u) << lines[20];
  silent.pool->close();
}

// Giving the queued frames up fails each with its line, and the send in
// progress with them, at once.
TEST(Uploader, AbandonAllReportsEveryFrameAndCancelsTheSend) {
  SilentServerPool silent(30000ms);
  silent.submit(0, 5);
  std::this_thread::sleep_for(200ms);                      // the first is being sent
  EXPECT_TRUE(silent.pool->abandon_all("at Ctrl-C", 3s));  // not the 30 s of the send's deadline
  std::lock_guard<std::mutex> lock(silent.out.m);
  EXPECT_EQ(silent.out.lines, std::vector<std::string>(5, "Error sending data: not sent: left behind at Ctrl-C"));
  silent.pool->close();
}

TEST(FrameRecord, StateChecksComeAfterTheColumns) {
  recording::Frame f;
  f.action = {1.0};
  EXPECT_THROW(recording::frame_record(f, "u"), korvane::ValueError);
  f.state_kind = recording::Frame::State::Valid;
  auto batch = recording::frame_record(f, "u");
  std::vector<std::string> names;
  for (const auto& c : batch.columns()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"action", "episode_end", "user_id", "state"}));
}

// The workers let go of a frame's images once they are encoded, before the
// record waits for its turn: while the send of an earlier frame hangs, later
// frames' images are already free, and by the time a frame counts as sent
// nothing of its images is held (the interpreter's exit relies on it).
TEST(Uploader, ImagesAreLetGoOnceEncoded) {
  BlackHole hole;
  recording::Uploader::Options options;
  options.deadline = 3000ms;
  auto pool = recording::Uploader::create(flight::parse_location(hole.location()), "u", options);
  std::vector<std::uint8_t> pixels(8 * 6 * 3, 128);
  std::vector<std::weak_ptr<const void>> owners;
  for (int i = 0; i < 3; ++i) {
    auto owner = std::make_shared<int>(i);
    owners.push_back(owner);
    recording::Frame f = frame_with_state(i);
    ImageRef ref;
    ref.data = pixels.data();
    ref.height = 6;
    ref.width = 8;
    ref.row_stride = 8 * 3;
    ref.owner = owner;
    f.images.push_back({"observation.images.cam", std::move(ref), ""});
    pool->submit(std::move(f));
  }
  // The first DoPut hangs on the silent server; the images go nonetheless.
  const auto give_up = std::chrono::steady_clock::now() + 1500ms;
  auto all_gone = [&] {
    for (auto& w : owners) {
      if (!w.expired()) return false;
    }
    return true;
  };
  while (!all_gone() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(all_gone());
  EXPECT_FALSE(pool->wait_sent(1, 0ms));
  pool->close();
  EXPECT_TRUE(pool->wait_workers_done(20s));
}
