// The teleoperation loop: one episode at a fixed rate, driven by the browser's commands.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace korvane::capture {

namespace pyb = pybind11;

struct LoopArgs {
  pyb::object teleop, robot;
  double fps = 0;
  pyb::object teleop_action_processor, robot_action_processor, robot_observation_processor;
  pyb::object selected_cameras;
  std::optional<double> duration;
  pyb::object session;  // None: no session
};

// Runs the episode; returns "end", "end_episode" or "duration".
std::string teleop_loop(const LoopArgs& args);

// Records the episode-end frame and asks the session to close the episode.
void end_episode(pyb::handle robot, pyb::handle teleop, pyb::handle robot_observation_processor,
                 pyb::handle teleop_action_processor, pyb::handle session, pyb::handle selected_cameras,
                 double timestamp);

}  // namespace korvane::capture
