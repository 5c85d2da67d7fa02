/*
 * Turns a Frame read from the caller into a one-row record batch and raises the errors noted while
 * reading it: the frame's own error first, then each image's as the images are encoded in order,
 * then the state. A missing or non-numeric state therefore throws only after every image has been
 * encoded.
 */
#include "recording/frame.hpp"

#include "common/errors.hpp"
#include "recording/jpeg.hpp"

namespace korvane::recording {

flight::RecordBatch frame_record(const Frame& frame, const std::string& user_id) {
  using flight::Column;
  if (!frame.error.empty()) throw ValueError(frame.error);
  std::vector<Column> columns;
  // At most seven non-image columns are pushed, so this reserve is never exceeded.
  columns.reserve(8 + frame.images.size());
  if (frame.timestamp) columns.push_back(Column::float64("timestamp", {*frame.timestamp}));
  if (!frame.action.empty()) columns.push_back(Column::list_float64("action", {frame.action}));
  columns.push_back(Column::boolean("episode_end", {frame.episode_end}));
  columns.push_back(Column::utf8("user_id", {user_id}));
  if (frame.fps) columns.push_back(Column::float64("fps", {*frame.fps}));
  if (frame.robot_type) columns.push_back(Column::utf8("robot_type", {*frame.robot_type}));
  for (const auto& img : frame.images) {
    if (!img.error.empty()) throw ValueError(img.error);
    // A braced list would copy the encoded file: move it in.
    std::vector<std::string> jpeg;
    jpeg.push_back(encode_jpeg(img.image));
    columns.push_back(Column::binary(img.key, std::move(jpeg)));
  }
  switch (frame.state_kind) {
    case Frame::State::Missing: throw ValueError("observation must contain 'state' key");
    case Frame::State::NotNumeric:
      // A state_problem, when set, is appended in parentheses; an empty one leaves the message
      // bare.
      throw ValueError("observation['state'] must be a numeric array" +
                       (frame.state_problem.empty() ? std::string() : " (" + frame.state_problem + ")"));
    case Frame::State::Valid: break;
  }
  columns.push_back(Column::list_float64("state", {frame.state}));
  return flight::RecordBatch(std::move(columns));
}

}  // namespace korvane::recording
