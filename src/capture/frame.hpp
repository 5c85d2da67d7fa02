// The logged frame: what one capture step records, and the step that builds it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace korvane::capture {

namespace pyb = pybind11;

// Every image entry of a frame starts with this; a camera key is it followed
// by "cam_" and the robot's name for the camera.
inline constexpr const char* kImagePrefix = "observation.images.";
inline constexpr const char* kCameraKeyPrefix = "observation.images.cam_";

// "observation.images.cam_" + the camera's name.
std::string camera_key(const std::string& camera_name);

// The dimension count of a numpy array; -1 for anything else.
int array_ndim(pyb::handle value);

// True when key is a str that starts with the image prefix.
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
