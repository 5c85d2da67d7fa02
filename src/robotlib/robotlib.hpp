// The one place that talks to the robot library (the "lerobot" package).
//
// Every module of the library is imported here, the first time it is needed,
// and its functions are looked up on the module object at call time, so a
// test that replaces one (busy_wait, say) is heard. Callers hold the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace korvane::robotlib {

namespace pyb = pybind11;

// The library's logger in the standard logging facility.
inline constexpr const char* kLoggerName = "lerobot";

// import lerobot.<submodule> ("" for the package itself). Errors of the
// import (the library missing, say) pass to the caller unchanged.
pyb::module_ import(const std::string& submodule);

// Loads what a capture uses: the processing pipelines with
// make_default_processors, the robot and teleoperator bases with their
// factories, busy_wait and init_logging.
void load_capture_support();

// Loads the configuration bases with the six supported robot and
// teleoperator models (loading a model registers its configuration class)
// and the OpenCV camera configuration. Later calls find them loaded.
void register_supported_types();

// The configuration class registered under a type name; the library's lookup
// error passes through when there is none.
pyb::object robot_config_class(const std::string& type_name);
pyb::object teleoperator_config_class(const std::string& type_name);

// OpenCVCameraConfig(index_or_path=..., width=..., height=..., fps=...).
pyb::object opencv_camera_config(pyb::handle index_or_path, pyb::handle width, pyb::handle height, pyb::handle fps);

// An unconnected robot or teleoperator from its configuration.
pyb::object make_robot_from_config(pyb::handle config);
pyb::object make_teleoperator_from_config(pyb::handle config);

// The default pipelines, in the library's order.
struct Processors {
  pyb::object teleop_action;      // (action, observation) -> processed teleoperator action
  pyb::object robot_action;       // (action, observation) -> action for the robot
  pyb::object robot_observation;  // observation -> processed observation
};
Processors make_default_processors();
// The same triple, as the library returns it.
pyb::object make_default_processors_tuple();

// The library's pause; given zero or less it returns at once.
void busy_wait(double seconds);

// The library's logging initialisation.
void init_logging();

}  // namespace korvane::robotlib
