// The frame record read from the caller's Python objects: the observation
// mapping (timestamp, state array, images by reference), the action list, and
// on the episode's last frame the frame rate and robot type. What cannot be
// read is kept in the frame as its error, for the upload to report.
#pragma once

#include <pybind11/pybind11.h>

#include "recording/frame.hpp"

namespace korvane::recording {

// Called with the GIL held; the images are taken by reference.
Frame python_to_frame(pybind11::handle observation, pybind11::handle action, bool episode_end, pybind11::handle fps,
                      pybind11::handle robot_type);

}  // namespace korvane::recording
