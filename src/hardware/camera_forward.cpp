/*
 * Forwards CameraCapture to a CaptureDevice made by the camera plug-in, which is loaded through
 * plugin_table on first use. The property ids also come from the plug-in's table, so nothing here
 * depends on OpenCV headers.
 */
#include "hardware/camera_probe.hpp"

#include "common/plugin.hpp"
#include "hardware/camera_plugin.hpp"

namespace korvane::hardware {

namespace {

const CameraPlugin& plugin() {
  return plugin_table<CameraPlugin>(kCameraPluginLibrary, kCameraPluginEntry, "camera probing (OpenCV video capture)");
}

}  // namespace

CaptureDevice::~CaptureDevice() = default;

CameraCapture::CameraCapture(int index) : cap_(plugin().open(index)) {}

CameraCapture::~CameraCapture() = default;

bool CameraCapture::is_opened() const { return cap_->is_opened(); }

bool CameraCapture::read_frame() { return cap_->read_frame(); }

double CameraCapture::get(int property) const { return cap_->get(property); }

void CameraCapture::release() { cap_->release(); }

int frame_width_property() { return plugin().frame_width_property; }
int frame_height_property() { return plugin().frame_height_property; }
int frame_rate_property() { return plugin().frame_rate_property; }

// Example: 0 gives 30, 7 gives 10 and 60 stays 60.
long long camera_fps(long long reported) {
  if (reported == 0) return 30;
  if (reported < 10) return 10;
  return reported;
}

}  // namespace korvane::hardware
