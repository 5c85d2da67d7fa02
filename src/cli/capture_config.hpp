// The capture configuration of the `capture` and `serve` commands: the saved
// set-up or a new discovery, and the robot library's configurations built
// from it.
#pragma once

#include <pybind11/pybind11.h>

namespace korvane::cli {

// Defines CaptureConfig, _resolve_capture_config and
// _build_robot_teleop_configs in the command-line module `m`.
void define_capture_config(pybind11::module_ m);

}  // namespace korvane::cli
