// The frame record: one logged frame as a one-row Arrow record batch, with
// the camera images as JPEG files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/image.hpp"
#include "flight/ipc.hpp"

namespace korvane::recording {

// A camera image of the frame, held by reference until it is encoded.
struct FrameImage {
  std::string key;
  ImageRef image;
  std::string error;  // the value is an array but not an RGB image: the conversion fails with this text
};

// A logged frame, read from the caller's objects without copying the images.
struct Frame {
  std::optional<double> timestamp;
  std::vector<double> action;  // an "action" column is written when not empty
  bool episode_end = false;
  std::optional<double> fps;
  std::optional<std::string> robot_type;
  std::vector<FrameImage> images;  // in the observation's order

  enum class State { Missing, NotNumeric, Valid };
  State state_kind = State::Missing;
  std::string state_problem;  // with NotNumeric: what is wrong with it
  std::vector<double> state;

  // A value that could not be read (a timestamp that is not a number, ...):
  // the conversion fails with this text.
  std::string error;
};

// Builds the record: "timestamp", "action", "episode_end", "user_id", "fps",
// "robot_type", one binary column per encoded image, "state"; a column whose
// value is absent is left out. Throws korvane::ValueError for a frame without
// a numeric state (after encoding the images, as the record is built in
// column order) and std::runtime_error for an image the JPEG encoder cannot take.
flight::RecordBatch frame_record(const Frame& frame, const std::string& user_id);

}  // namespace korvane::recording
