// The camera plug-in: OpenCV's video capture (and what it drags in: the codec
// and image libraries) loaded only when cameras are probed.
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include <mutex>

#include "common/plugin.hpp"
#include "hardware/camera_plugin.hpp"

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

class OpenCvCapture final : public CaptureDevice {
 public:
  explicit OpenCvCapture(int index) {
    quiet_opencv();
    cap_.open(index, cv::CAP_ANY);
  }
  bool is_opened() const override { return cap_.isOpened(); }
  bool read_frame() override {
    cv::Mat frame;
    return cap_.read(frame);
  }
  double get(int property) const override { return cap_.get(property); }
  void release() override { cap_.release(); }

 private:
  cv::VideoCapture cap_;
};

std::unique_ptr<CaptureDevice> open_capture(int index) { return std::make_unique<OpenCvCapture>(index); }

const CameraPlugin kTable{&open_capture, cv::CAP_PROP_FRAME_WIDTH, cv::CAP_PROP_FRAME_HEIGHT, cv::CAP_PROP_FPS};

}  // namespace

}  // namespace korvane::hardware

KORVANE_PLUGIN_ENTRY const korvane::hardware::CameraPlugin* korvane_camera_plugin() {
  return &korvane::hardware::kTable;
}
