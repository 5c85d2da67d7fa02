/*
 * Resolves the lerobot package's modules and functions by name below one root. import() builds the
 * full dotted name and returns the loaded module, importing it if needed. Every other function
 * goes through import(), so each attribute is looked up on the live module at call time. The two
 * loaders import modules and discard the results.
 */
#include "robotlib/robotlib.hpp"

namespace korvane::robotlib {

namespace {

constexpr const char* kRoot = "lerobot";

// Module paths below the library root.
constexpr const char* kRobots = "robots";
constexpr const char* kTeleoperators = "teleoperators";
constexpr const char* kProcessor = "processor";
constexpr const char* kRobotUtils = "utils.robot_utils";
constexpr const char* kUtils = "utils.utils";
constexpr const char* kOpenCVConfig = "cameras.opencv.configuration_opencv";
constexpr const char* kRobotModels[] = {"koch_follower", "so100_follower", "so101_follower"};
constexpr const char* kTeleoperatorModels[] = {"koch_leader", "so100_leader", "so101_leader"};

// For example, "" gives "lerobot" and "utils.utils" gives "lerobot.utils.utils".
std::string full_name(const std::string& submodule) {
  return submodule.empty() ? std::string(kRoot) : std::string(kRoot) + "." + submodule;
}

}  // namespace

pyb::module_ import(const std::string& submodule) {
  const std::string name = full_name(submodule);
  // Already loaded: a plain look-up in sys.modules, cheap enough for every step.
  PyObject* loaded = PyImport_GetModule(pyb::str(name).ptr());
  // PyImport_GetModule hands back a new reference, so reinterpret_steal takes it over rather than
  // adding another.
  if (loaded) return pyb::reinterpret_steal<pyb::module_>(loaded);
  // A null result with a Python error set means the look-up itself failed, and that error is
  // raised. A null result without an error means the module is not loaded yet, so the import below
  // runs.
  if (PyErr_Occurred()) throw pyb::error_already_set();
  return pyb::module_::import(name.c_str());
}

void load_capture_support() {
  import(kProcessor);
  import(kRobots);
  import(kTeleoperators);
  import(kRobotUtils);
  import(kUtils);
}

void register_supported_types() {
  import(kRobots);
  // Each package is imported before its model modules, for example "robots" before
  // "robots.koch_follower", both below the root.
  for (const char* model : kRobotModels) import(std::string(kRobots) + "." + model);
  import(kTeleoperators);
  for (const char* model : kTeleoperatorModels) import(std::string(kTeleoperators) + "." + model);
  import(kOpenCVConfig);
}

pyb::object robot_config_class(const std::string& type_name) {
  // The class is looked up on the module at each call, so a configuration class registered by a
  // model loaded since the last call is found.
  return import(kRobots).attr("RobotConfig").attr("get_choice_class")(type_name);
}

pyb::object teleoperator_config_class(const std::string& type_name) {
  return import(kTeleoperators).attr("TeleoperatorConfig").attr("get_choice_class")(type_name);
}

pyb::object opencv_camera_config(pyb::handle index_or_path, pyb::handle width, pyb::handle height, pyb::handle fps) {
  return import(kOpenCVConfig)
      .attr("OpenCVCameraConfig")(pyb::arg("index_or_path") = index_or_path, pyb::arg("width") = width,
                                  pyb::arg("height") = height, pyb::arg("fps") = fps);
}

pyb::object make_robot_from_config(pyb::handle config) {
  return import(kRobots).attr("make_robot_from_config")(config);
}

pyb::object make_teleoperator_from_config(pyb::handle config) {
  return import(kTeleoperators).attr("make_teleoperator_from_config")(config);
}

pyb::object make_default_processors_tuple() { return import(kProcessor).attr("make_default_processors")(); }

Processors make_default_processors() {
  pyb::object triple = make_default_processors_tuple();
  pyb::sequence items = pyb::reinterpret_borrow<pyb::sequence>(triple);
  // The isinstance test comes first so that len() runs only on a sequence. A two-item tuple, for
  // example, fails here with type_error instead of being unpacked.
  if (!pyb::isinstance<pyb::sequence>(triple) || pyb::len(items) != 3) {
    throw pyb::type_error("make_default_processors did not return three pipelines");
  }
  return Processors{items[0], items[1], items[2]};
}

void busy_wait(double seconds) { import(kRobotUtils).attr("busy_wait")(seconds); }

void init_logging() { import(kUtils).attr("init_logging")(); }

}  // namespace korvane::robotlib
