// The live video of one camera key: a slot holding the newest image handed
// over. The media thread of the peer connection reads it at the track's rate.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/image.hpp"
#include "common/clock.hpp"

namespace korvane::webrtc {

// An image handed over, with an opaque tag the caller may attach (the Python
// layer keeps the original array object there).
struct TrackFrame {
  ImageRef image;
  std::shared_ptr<const void> source;
};

class VideoTrack {
 public:
  static constexpr int kBlackWidth = 640;
  static constexpr int kBlackHeight = 480;
  static constexpr int kFrameRate = 30;

  explicit VideoTrack(std::string camera_name = "cam_") : camera_name_(std::move(camera_name)) {}

  const std::string& camera_name() const { return camera_name_; }

  // Replaces the newest image: a reference swap, constant time. The image
  // must not change afterwards.
  void update_frame(TrackFrame frame) {
    TrackFrame old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old = std::move(latest_);
      latest_ = std::move(frame);
    }
    // `old` is released here, outside the lock.
  }

  // The newest image; an empty ImageRef before the first hand-over.
  TrackFrame latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
  }

  // One frame pull at the track rate, on the calling coroutine's executor:
  // waits for the next time stamp (90 kHz clock, 0 first, then one frame
  // period later each time), then takes the newest image once. An empty image
  // means black 640x480.
  static constexpr int kClockRate = 90000;
  asio::awaitable<std::pair<std::int64_t, TrackFrame>> recv() {
    std::int64_t pts = 0;
    SteadyClock::time_point due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!pull_start_) {
        pull_start_ = SteadyClock::now();
        pull_pts_ = 0;
      } else {
        pull_pts_ += kClockRate / kFrameRate;
      }
      pts = pull_pts_;
      due = *pull_start_ + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(static_cast<double>(pts) / kClockRate));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, due);
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::make_pair(pts, latest());
  }

 private:
  std::optional<SteadyClock::time_point> pull_start_;
  std::int64_t pull_pts_ = 0;
  const std::string camera_name_;
  mutable std::mutex mutex_;
  TrackFrame latest_;
};

}  // namespace korvane::webrtc
