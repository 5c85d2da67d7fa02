#include "recording/frame.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <stdexcept>

#include "common/errors.hpp"

namespace korvane::recording {

std::string encode_jpeg(const ImageRef& image) {
  try {
    const cv::Mat rgb(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.data),
                      static_cast<std::size_t>(image.row_stride));
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    std::vector<std::uint8_t> jpeg;
    if (!cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95})) return {};
    return std::string(jpeg.begin(), jpeg.end());
  } catch (const cv::Exception& e) {
    throw std::runtime_error(e.what());
  }
}

flight::RecordBatch frame_record(const Frame& frame, const std::string& user_id) {
  using flight::Column;
  if (!frame.error.empty()) throw ValueError(frame.error);
  std::vector<Column> columns;
  columns.reserve(8 + frame.images.size());
  if (frame.timestamp) columns.push_back(Column::float64("timestamp", {*frame.timestamp}));
  if (!frame.action.empty()) columns.push_back(Column::list_float64("action", {frame.action}));
  columns.push_back(Column::boolean("episode_end", {frame.episode_end}));
  columns.push_back(Column::utf8("user_id", {user_id}));
  if (frame.fps) columns.push_back(Column::float64("fps", {*frame.fps}));
  if (frame.robot_type) columns.push_back(Column::utf8("robot_type", {*frame.robot_type}));
  for (const auto& img : frame.images) {
    if (!img.error.empty()) throw ValueError(img.error);
    std::string jpeg = encode_jpeg(img.image);
    if (jpeg.empty()) continue;  // the encoder declined: this camera is left out
    columns.push_back(Column::binary(img.key, {std::move(jpeg)}));
  }
  switch (frame.state_kind) {
    case Frame::State::Missing:
      throw ValueError("observation must contain 'state' key");
    case Frame::State::NotNumeric:
      throw ValueError("observation['state'] must be a numeric array" +
                       (frame.state_problem.empty() ? std::string() : " (" + frame.state_problem + ")"));
    case Frame::State::Valid:
      break;
  }
  columns.push_back(Column::list_float64("state", {frame.state}));
  return flight::RecordBatch(std::move(columns));
}

}  // namespace korvane::recording
