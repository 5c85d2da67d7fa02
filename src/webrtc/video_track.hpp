// The live video of one camera key: a slot holding the newest image handed
// over. The media thread of the peer connection reads it at the track's rate,
// its pulls phase-locked to the hand-overs (tick_phase.hpp).
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.hpp"
#include "common/image.hpp"
#include "webrtc/frame_times.hpp"
#include "webrtc/tick_phase.hpp"

namespace korvane::webrtc {

// An image handed over, with an opaque tag the caller may attach (the Python
// layer keeps the original array object there).
struct TrackFrame {
  ImageRef image;
  std::shared_ptr<const void> source;
  SteadyClock::time_point handed_over{};  // set by update_frame
  std::uint64_t sequence = 0;             // set by update_frame: 1 for the first hand-over, then one more each
};

class VideoTrack {
 public:
  static constexpr int kBlackWidth = 640;
  static constexpr int kBlackHeight = 480;
  static constexpr int kFrameRate = 30;

  explicit VideoTrack(std::string camera_name = "cam_") : camera_name_(std::move(camera_name)) {}

  const std::string& camera_name() const { return camera_name_; }

  static constexpr int kClockRate = kVideoClockRate;
  static constexpr std::int64_t kTicksPerFrame = kClockRate / kFrameRate;
  static SteadyClock::duration frame_period() {
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / kFrameRate));
  }

  // Replaces the newest image: a reference swap, constant time. The image
  // must not change afterwards.
  void update_frame(TrackFrame frame) {
    frame.handed_over = SteadyClock::now();
    TrackFrame old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frame.sequence = ++handed_;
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
  // waits for the next tick (the first at once; then one frame period later
  // each time, phase-locked to the hand-overs), then takes the newest image
  // once. The time stamp is the tick's slot on a 90 kHz clock: 0 first, then
  // exactly one frame period more each time (more after a stalled loop),
  // within a period of the time since the first. An empty image means black 640x480.
  asio::awaitable<std::pair<std::int64_t, TrackFrame>> recv() {
    for (;;) {
      std::int64_t pts = 0;
      SteadyClock::time_point due;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pull_phase_) {
          pull_phase_.emplace(frame_period());
          pull_phase_->start(SteadyClock::now());
        }
        due = pull_phase_->due();
        pts = pull_phase_->slot() * kTicksPerFrame;
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, due);
      co_await timer.async_wait(asio::use_awaitable);
      TrackFrame frame;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        frame = latest_;
        pull_phase_->after_pull(SteadyClock::now(), frame.image ? std::optional(frame.handed_over) : std::nullopt,
                                frame.sequence);
        // A sooner pull that found no new image: the slot's own comes later.
        if (!pull_phase_->sends()) continue;
      }
      co_return std::make_pair(pts, std::move(frame));
    }
  }

 private:
  std::optional<TickPhase> pull_phase_;
  std::uint64_t handed_ = 0;  // hand-overs so far
  const std::string camera_name_;
  mutable std::mutex mutex_;
  TrackFrame latest_;
};

}  // namespace korvane::webrtc
