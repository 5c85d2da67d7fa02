/*
 * Chooses the arms and cameras of a capture and turns that choice into robot library
 * configurations. resolve_capture_config uses the saved set-up when resolve_setup_ports finds both
 * of its ports. Otherwise it runs discovery, which needs exactly two motor ports, infers or asks
 * for the robot types, tells the leader from the follower by motion, detects cameras and saves a
 * new set-up. Either path yields a CaptureConfig record. build_robot_teleop_configs then maps that
 * record to a robot configuration carrying OpenCV camera configurations and a teleoperator
 * configuration.
 */
#include "cli/capture_config.hpp"

#include <string>

#include "py/console.hpp"
#include "py/modules.hpp"
#include "py/records.hpp"
#include "robotlib/robotlib.hpp"

namespace korvane::cli {

namespace pyb = pybind11;
using namespace pybind11::literals;

namespace {

using korvane::py::say;
using korvane::py::truthy;

// Exit code of a discovery that did not find the two arms.
constexpr int kNotTwoArmsExitCode = 2;

std::string text_of(const pyb::handle& value) { return pyb::str(value).cast<std::string>(); }

// Ends the command with an exit code, the way a Python program would.
[[noreturn]] void exit_with(int code) {
  // Raised as a Python SystemExit, so the command's exception handling turns the integer into the
  // process exit code.
  PyErr_SetObject(PyExc_SystemExit, pyb::int_(code).ptr());
  throw pyb::error_already_set();
}

// One arm of a new set-up, from its port record.
pyb::object role_of(const pyb::module_& ports, const pyb::handle& port) {
  // Falsy serial and motor type become empty strings; motor_count is the number of motor ids, e.g.
  // 6 for six ids, or None when there are none.
  pyb::object serial = port.attr("serial_number");
  pyb::object motor_type = port.attr("motor_type");
  pyb::object ids = port.attr("motor_ids");
  return ports.attr("PortRoleConfig")(
      "serial_number"_a = truthy(serial) ? serial : pyb::str(""), "last_port"_a = port.attr("device"),
      "motor_type"_a = truthy(motor_type) ? motor_type : pyb::str(""),
      "motor_count"_a = truthy(ids) ? pyb::object(pyb::int_(pyb::len(ids))) : pyb::object(pyb::none()));
}

pyb::object from_saved_setup(const pyb::module_& m, const pyb::module_& ports, const pyb::object& setup,
                             const pyb::object& robot_port, const pyb::object& teleop_port) {
  say(m, "[green]Using saved setup:[/green] robot=" + py::markup_escape(text_of(robot_port)) +
             ", teleop=" + py::markup_escape(text_of(teleop_port)));
  // Cameras are detected only when the set-up has none, and saved only when detection found some,
  // so an empty result is detected again next time.
  if (!truthy(setup.attr("cameras"))) {
    pyb::object cameras = py::import_module("cameras").attr("detect_camera_configs")();
    setup.attr("cameras") = cameras;
    if (truthy(cameras)) ports.attr("save_capture_setup")(setup);
  }
  // The saved camera selection is carried over; discovery leaves it at the record's empty-list
  // default.
  return m.attr("CaptureConfig")("robot_type"_a = setup.attr("robot_type"), "robot_port"_a = robot_port,
                                 "teleop_type"_a = setup.attr("teleop_type"), "teleop_port"_a = teleop_port,
                                 "cameras"_a = setup.attr("cameras"),
                                 "selected_cameras"_a = setup.attr("selected_cameras"));
}

pyb::object from_discovery(const pyb::module_& m, const pyb::module_& ports) {
  pyb::object found = ports.attr("find_robot_ports")("verbose"_a = true);
  const std::size_t n = pyb::len(found);
  // Zero, one or three and more ports all end the command with exit code 2.
  if (n != 2) {
    say(m, "[red]Found " + std::to_string(n) + " motor port(s), need exactly 2 (robot + teleop).[/red]");
    exit_with(kNotTwoArmsExitCode);
  }

  pyb::module_ robots = py::import_module("robots");
  pyb::object types = robots.attr("infer_robot_type")(found);
  // Asks the user only when the types cannot be inferred from the found ports.
  if (types.is_none()) types = robots.attr("prompt_robot_type")();
  pyb::object robot_type = types[pyb::int_(0)], teleop_type = types[pyb::int_(1)];

  // The pair comes back as (leader, follower); found's own order does not decide the roles.
  pyb::object roles = ports.attr("detect_leader_by_motion")(found[pyb::int_(0)], found[pyb::int_(1)]);
  pyb::object leader = roles[pyb::int_(0)], follower = roles[pyb::int_(1)];

  pyb::object cameras = py::import_module("cameras").attr("detect_camera_configs")();

  pyb::object leader_role = role_of(ports, leader);
  pyb::object follower_role = role_of(ports, follower);
  ports.attr("save_capture_setup")(ports.attr("CaptureSetup")("robot_type"_a = robot_type,
                                                              "teleop_type"_a = teleop_type, "leader"_a = leader_role,
                                                              "follower"_a = follower_role, "cameras"_a = cameras));
  say(m, "[green]Setup saved![/green] Next time just run: [cyan]korvane capture[/cyan]");
  // The follower drives the robot configuration and the leader drives the teleoperator
  // configuration.
  return m.attr("CaptureConfig")("robot_type"_a = robot_type, "robot_port"_a = follower.attr("device"),
                                 "teleop_type"_a = teleop_type, "teleop_port"_a = leader.attr("device"),
                                 "cameras"_a = cameras);
}

pyb::object resolve_capture_config(const pyb::module_& m) {
  pyb::module_ ports = py::import_module("ports");
  pyb::object setup = ports.attr("load_capture_setup")();
  if (!setup.is_none()) {
    pyb::object found = ports.attr("resolve_setup_ports")(setup);
    pyb::object robot_port = found[pyb::int_(0)], teleop_port = found[pyb::int_(1)];
    // Both saved ports must resolve; if either is missing, discovery runs and its save replaces
    // the saved set-up.
    if (truthy(robot_port) && truthy(teleop_port)) return from_saved_setup(m, ports, setup, robot_port, teleop_port);
    say(m, "[yellow]Saved devices not connected, rescanning...[/yellow]");
  }
  return from_discovery(m, ports);
}

pyb::tuple build_robot_teleop_configs(const pyb::object& config) {
  // Registration runs before the type names are looked up as configuration classes below.
  robotlib::register_supported_types();

  pyb::dict camera_configs;
  pyb::object cameras = config.attr("cameras");
  if (truthy(cameras)) {
    // Each camera entry must supply index_or_path, width, height and fps; a missing key raises an
    // error.
    for (auto item : cameras.attr("items")()) {
      pyb::object name = item[pyb::int_(0)], entry = item[pyb::int_(1)];
      pyb::object index = entry["index_or_path"], width = entry["width"], height = entry["height"], fps = entry["fps"];
      camera_configs[name] = robotlib::opencv_camera_config(index, width, height, fps);
    }
  }

  pyb::object robot_class = robotlib::robot_config_class(text_of(config.attr("robot_type")));
  pyb::object teleop_class = robotlib::teleoperator_config_class(text_of(config.attr("teleop_type")));
  // Only the robot configuration receives the cameras; the teleoperator configuration gets just
  // its port.
  pyb::object robot_cfg = robot_class("port"_a = config.attr("robot_port"), "cameras"_a = camera_configs);
  pyb::object teleop_cfg = teleop_class("port"_a = config.attr("teleop_port"));
  return pyb::make_tuple(robot_cfg, teleop_cfg);
}

}  // namespace

void define_capture_config(pyb::module_ m) {
  // cameras defaults to None and selected_cameras defaults to an empty list, so discovery results
  // can omit both.
  pyb::object config = py::make_record(m, "CaptureConfig",
                                       {
                                           py::required("robot_type", "str"),
                                           py::required("robot_port", "str"),
                                           py::required("teleop_type", "str"),
                                           py::required("teleop_port", "str"),
                                           py::with_default("cameras", "dict | None", pyb::none()),
                                           py::empty_list("selected_cameras", "list[str]"),
                                       });
  config.attr("__doc__") = "The arms, their types and the cameras of one capture.";

  pyb::module_ self = m;
  m.def(
      "_resolve_capture_config", [self]() { return resolve_capture_config(self); },
      "The capture configuration: the saved set-up when both saved arms are connected, else a new discovery "
      "(saved as the set-up). Ends the command with exit code 2 unless discovery finds exactly two motor ports.");
  m.def(
      "_build_robot_teleop_configs", [](pyb::object config) { return build_robot_teleop_configs(config); }, "config"_a,
      "(robot configuration, teleoperator configuration) of the robot library for a CaptureConfig.");
}

}  // namespace korvane::cli
