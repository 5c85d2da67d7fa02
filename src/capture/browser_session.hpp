// One browser session: connect, camera choice, the episode loop driven by the
// browser's commands, and the close with or without export. Also the capture
// entry that owns the arms around one session.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace korvane::capture {

namespace pyb = pybind11;

struct SessionArgs {
  pyb::object robot, teleop;
  pyb::object teleop_action_processor, robot_action_processor, robot_observation_processor;
  pyb::object camera_names;
  pyb::object selected_cameras;  // None, or a list of camera keys
  pyb::object robot_cfg, teleop_cfg;
  std::optional<double> duration;
  pyb::object user_id;  // None: the session logs the user in
};

// Runs one browser session; returns the camera selection, or None when the
// browser did not connect or ended the capture while choosing cameras.
pyb::object run_session(const SessionArgs& args);

// Waits for a command in `accept` (or "end"), streaming previews in between;
// "end" once the link is down.
pyb::object wait_for_command(pyb::handle session, pyb::handle robot, pyb::handle robot_observation_processor,
                             pyb::handle accept);

// One preview image of every camera to the live link.
void stream_preview_frames(pyb::handle robot, pyb::handle robot_observation_processor, pyb::handle session);

// Asks the browser for the cameras to record and stores the choice in the
// saved set-up; None when the browser ended the capture instead.
pyb::object run_camera_selection(pyb::handle cfg, pyb::handle session, pyb::handle robot,
                                 pyb::handle robot_observation_processor, pyb::handle camera_names);

// The lowest configured camera frame rate of the robot (warning when they
// differ); ValueError when no camera has one.
pyb::object camera_loop_rate(pyb::handle robot);

// "observation.images.cam_<name>" for every camera of the robot's camera
// table, in table order; empty without one.
pyb::list robot_camera_keys(pyb::handle robot);

// Disconnects the teleoperator, then the robot.
void disconnect_arms(pyb::handle teleop, pyb::handle robot);

// Logs msg at ERROR with the stack trace of the error in flight.
void log_exception(const char* msg, pyb::error_already_set& err);

// The capture entry: connects the arms, runs one session, disconnects.
void teleoperate(pyb::handle cfg);

}  // namespace korvane::capture
