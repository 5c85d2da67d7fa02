// Camera probing through OpenCV's video capture, which lives in the camera
// plug-in (hardware/camera_plugin.hpp): it is loaded on the first probe.
#pragma once

#include <memory>

namespace korvane::hardware {

class CaptureDevice;

// One OpenCV capture on a device index, with OpenCV's default back end.
// Calls may block (opening and reading a device); make them without the GIL.
// Throws std::runtime_error when the camera plug-in cannot be loaded.
class CameraCapture {
 public:
  explicit CameraCapture(int index);
  ~CameraCapture();
  CameraCapture(const CameraCapture&) = delete;
  CameraCapture& operator=(const CameraCapture&) = delete;

  bool is_opened() const;
  // Reads one frame; true when the device delivered one (the frame is dropped).
  bool read_frame();
  // A capture property (OpenCV's property ids); 0 when the device has none.
  double get(int property) const;
  void release();

 private:
  std::unique_ptr<CaptureDevice> cap_;
};

// OpenCV's ids of the three properties the probe reads.
int frame_width_property();
int frame_height_property();
int frame_rate_property();

// The frame rate kept for a camera from its reported rate cut to an integer:
// 0 means "unknown" and gives 30; anything else below 10 gives 10.
long long camera_fps(long long reported);

}  // namespace korvane::hardware
