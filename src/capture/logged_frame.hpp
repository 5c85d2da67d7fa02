// The logged frame: what one capture step records, and the step that builds it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace korvane::capture {

namespace pyb = pybind11;

// The camera key of a camera name (common/image_keys.hpp): the camera key
// prefix followed by str(name).
pyb::str camera_key(pyb::handle camera_name);

// The dimension count of a numpy array; -1 for anything else.
int array_ndim(pyb::handle value);

// True when key is a str that starts with the image prefix (kImagePrefix in
// common/image_keys.hpp).
bool is_image_key(pyb::handle key);

// The processed observation reshaped: its images (arrays of two or more
// dimensions) under their camera keys, in the observation's order, then
// "state", a float32 vector of every numeric reading. The images are the very
// arrays of the observation.
pyb::dict build_observation_for_logging(pyb::handle obs_transition);

// A new map without the image entries whose key is not in selected_cameras.
pyb::dict filter_cameras(pyb::handle obs, pyb::handle selected_cameras);

// One capture step: reads the robot and the teleoperator, runs the
// pipelines and builds the frame. Returns (frame, raw observation, processed
// teleoperator action).
pyb::tuple capture_frame(pyb::handle robot, pyb::handle teleop, pyb::handle robot_observation_processor,
                         pyb::handle teleop_action_processor, pyb::handle selected_cameras, double timestamp);

}  // namespace korvane::capture
