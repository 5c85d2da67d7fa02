// The boundary of the camera plug-in (libkorvane_camera.so): OpenCV's video
// capture behind a small interface, entered through one function table.
#pragma once

#include <memory>

namespace korvane::hardware {

class CaptureDevice {
 public:
  virtual ~CaptureDevice();
  virtual bool is_opened() const = 0;
  virtual bool read_frame() = 0;
  virtual double get(int property) const = 0;
  virtual void release() = 0;
};

struct CameraPlugin {
  std::unique_ptr<CaptureDevice> (*open)(int index);
  int frame_width_property;
  int frame_height_property;
  int frame_rate_property;
};

inline constexpr const char* kCameraPluginLibrary = "korvane_camera";
inline constexpr const char* kCameraPluginEntry = "korvane_camera_plugin";

}  // namespace korvane::hardware
