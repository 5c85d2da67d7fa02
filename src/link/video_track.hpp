// The live video of one camera key: a slot holding the newest image handed
// over. The media thread of the peer connection reads it at the track's rate.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/image.hpp"

namespace korvane::link {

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

 private:
  const std::string camera_name_;
  mutable std::mutex mutex_;
  TrackFrame latest_;
};

}  // namespace korvane::link
