#include "hardware/camera_probe.hpp"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include <mutex>

namespace korvane::hardware {

namespace {

// OpenCV warns on stderr for every index without a device; a probe of twenty
// indices would bury the terminal in them. Only its errors are kept.
void quiet_opencv() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (cv::utils::logging::getLogLevel() > cv::utils::logging::LOG_LEVEL_ERROR)
      cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  });
}

}  // namespace

CameraCapture::CameraCapture(int index) : cap_(std::make_unique<cv::VideoCapture>()) {
  quiet_opencv();
  cap_->open(index, cv::CAP_ANY);
}

CameraCapture::~CameraCapture() = default;

bool CameraCapture::is_opened() const { return cap_->isOpened(); }

bool CameraCapture::read_frame() {
  cv::Mat frame;
  return cap_->read(frame);
}

double CameraCapture::get(int property) const { return cap_->get(property); }

void CameraCapture::release() { cap_->release(); }

int frame_width_property() { return cv::CAP_PROP_FRAME_WIDTH; }
int frame_height_property() { return cv::CAP_PROP_FRAME_HEIGHT; }
int frame_rate_property() { return cv::CAP_PROP_FPS; }

long long camera_fps(long long reported) {
  if (reported == 0) return 30;
  if (reported < 10) return 10;
  return reported;
}

}  // namespace korvane::hardware
