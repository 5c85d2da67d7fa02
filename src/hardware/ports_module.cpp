// korvane.ports: serial ports and the motor buses behind them, leader
// detection, the saved port and set-up files, and the camera probe. The
// module body; each section has its own file (ports_internal.hpp).
#include "hardware/ports_internal.hpp"
#include "py/modules.hpp"

KORVANE_MODULE(ports) {
  using namespace korvane::hardware::ports;
  namespace kp = korvane::py;
  kp::import_module("config");
  m.attr("__doc__") = "Serial ports, motor buses, leader detection, cameras and the saved hardware set-up.";
  kp::set_lazy_console(m);

  pyb::dict adapters;
  // The keys are USB vendor ids and the values are the adapter names shown for them.
  adapters[pyb::int_(0x1A86)] = "CH340 (Feetech/Waveshare)";
  adapters[pyb::int_(0x0403)] = "FTDI (Dynamixel)";
  adapters[pyb::int_(0x10C4)] = "CP210x (Silicon Labs)";
  adapters[pyb::int_(0x067B)] = "Prolific PL2303";
  adapters[pyb::int_(0x1546)] = "U2D2 (Dynamixel)";
  m.attr("KNOWN_MOTOR_ADAPTERS") = adapters;
  pyb::list families;
  families.append("feetech");
  families.append("dynamixel");
  m.attr("SUPPORTED_MOTOR_TYPES") = families;
  pyb::dict present;
  // Each value is (register address, size) of the present-position register.
  // detect_leader_by_motion reads it using the port's motor_type as the key.
  present["feetech"] = pyb::make_tuple(56, 2);
  present["dynamixel"] = pyb::make_tuple(132, 4);
  m.attr("_PRESENT_POSITION_ADDR") = present;

  // Records.
  pyb::object none = pyb::none();
  // The first six fields are required; motor_ids, baudrate and motor_type default to None until a
  // scan fills them in.
  pyb::object port_info = kp::make_record(
      m, "PortInfo",
      {kp::required("device", "str"), kp::required("description", "str"), kp::required("manufacturer", "str | None"),
       kp::required("vid", "int | None"), kp::required("pid", "int | None"),
       kp::required("serial_number", "str | None"), kp::with_default("motor_ids", "list[int] | None", none),
       kp::with_default("baudrate", "int | None", none), kp::with_default("motor_type", "str | None", none)});
  port_info.attr("__doc__") = "A serial port, and the motors that a scan found behind it.";
  // Wrapping in builtins.classmethod makes PortInfo.from_list_port_info(port) pass the class as
  // cls, so port_info_from_entry builds an instance of whichever class it was called on.
  port_info.attr("from_list_port_info") =
      pyb::module_::import("builtins")
          .attr("classmethod")(
              pyb::cpp_function([](pyb::object cls, pyb::object port) { return port_info_from_entry(cls, port); },
                                pyb::arg("cls"), pyb::arg("port")));

  // This is the raw form returned by _enumerate_serial_ports; unlike PortInfo, its description may
  // still be None.
  pyb::object entry = kp::make_record(m, "_SerialPortEntry",
                                      {kp::required("device", "str"), kp::required("description", "str | None"),
                                       kp::required("manufacturer", "str | None"), kp::required("vid", "int | None"),
                                       kp::required("pid", "int | None"), kp::required("serial_number", "str | None")});
  entry.attr("__doc__") = "A serial port as the operating system lists it.";

  kp::make_record(
      m, "RobotPortConfig",
      {kp::required("port", "str"), kp::with_default("serial_number", "str | None", none),
       kp::with_default("description", "str | None", none), kp::with_default("motor_count", "int | None", none)})
      .attr("__doc__") = "Saved port configuration for a robot.";
  kp::make_record(m, "PortRoleConfig",
                  {kp::required("serial_number", "str"), kp::required("last_port", "str"),
                   kp::required("motor_type", "str"), kp::with_default("motor_count", "int | None", none)})
      .attr("__doc__") = "One arm of the saved set-up, found again by its adapter's USB serial number.";
  // leader and follower are PortRoleConfig records, while selected_cameras starts as an empty list
  // rather than None.
  kp::make_record(
      m, "CaptureSetup",
      {kp::required("robot_type", "str"), kp::required("teleop_type", "str"), kp::required("leader", "PortRoleConfig"),
       kp::required("follower", "PortRoleConfig"), kp::with_default("cameras", "dict | None", none),
       kp::empty_list("selected_cameras", "list[str] | None")})
      .attr("__doc__") = "The saved capture set-up (setup.json).";

  // The lambdas capture this module handle by value. Each bound function reaches the others
  // through attributes of this module, so replacing one attribute changes what the others call.
  pyb::module_ self = m;

  // Listing.
  m.def(
      "_enumerate_serial_ports", [self]() { return enumerate_ports(self); },
      "The computer's serial ports as the operating system lists them.");
  // With the default filter_usb true, only ports that report a USB vendor id are listed.
  m.def(
      "list_serial_ports", [self](bool filter_usb) { return list_serial_ports(self, filter_usb); },
      pyb::arg("filter_usb") = true, "The serial ports, as PortInfo records (only USB ones by default).");

  // Discovery.
  m.def(
      "scan_port_for_motors",
      [self](pyb::object port, pyb::object motor_type) { return scan_port_for_motors(self, port, motor_type); },
      pyb::arg("port"), pyb::arg("motor_type") = none,
      "Scans one port for a motor bus: (motors by baud rate, family).");
  m.def(
      "find_robot_ports",
      [self](pyb::object motor_type, bool verbose, pyb::object limit, bool filter_known_vids) {
        // By default the scan prints progress, has no limit, and keeps only ports whose adapters
        // are among the known vendor ids.
        return find_robot_ports(self, motor_type, verbose, limit, filter_known_vids);
      },
      pyb::arg("motor_type") = none, pyb::arg("verbose") = true, pyb::arg("limit") = none,
      pyb::arg("filter_known_vids") = true, "The USB serial ports with motors behind them, scanned in parallel.");
  m.def(
      "_create_ports_table", [](pyb::list ports, pyb::object title) { return create_ports_table(ports, title); },
      pyb::arg("ports"), pyb::arg("title") = "USB Serial Ports");

  // Leader detection.
  m.def(
      "detect_leader_by_motion",
      [self](pyb::object a, pyb::object b, double duration, std::int64_t threshold) {
        // By default detection lasts 10 s, and an arm must reach a summed displacement strictly
        // above 30 raw units, and strictly above the other arm's, to be picked without asking.
        return detect_leader_by_motion(self, a, b, duration, threshold);
      },
      pyb::arg("port_a"), pyb::arg("port_b"), pyb::arg("duration") = 10.0, pyb::arg("threshold") = 30,
      "Tells the leader arm from the follower by motion: (leader, follower).");
  m.def(
      "_manual_role_picker", [self](pyb::object a, pyb::object b) { return manual_role_picker(self, a, b); },
      pyb::arg("port_a"), pyb::arg("port_b"));

  // Saved robot ports.
  m.def(
      "get_ports_config_path", [self]() { return file_in_config_dir(self, "ports.json"); },
      "Path of ports.json; creates the configuration directory.");
  m.def(
      "save_port_config",
      [self](pyb::object robot_id, pyb::object cfg) { return save_port_config(self, robot_id, cfg); },
      pyb::arg("robot_id"), pyb::arg("port_config"), "Saves the port configuration of a robot in ports.json.");
  m.def(
      "load_port_config", [self](pyb::object robot_id) { return load_port_config(self, robot_id); },
      pyb::arg("robot_id"), "The saved port configuration of a robot, or None.");
  m.def(
      "list_saved_configs", [self]() { return list_saved_configs(self); },
      "Every saved port configuration, by robot id.");
  m.def(
      "get_port_for_robot", [self](pyb::object robot_id) { return get_port_for_robot(self, robot_id); },
      pyb::arg("robot_id"), "The robot's port now, following its adapter by serial number.");
  m.def(
      "show_saved_configs", [self]() { show_saved_configs(self); },
      "Shows the saved port configurations on the console.");

  // Saved capture set-up.
  m.def(
      "get_config_dir", []() { return config_dir(); }, "HF_LEROBOT_HOME/korvane (not created).");
  m.def(
      "get_setup_config_path", [self]() { return file_in_config_dir(self, "setup.json"); },
      "Path of setup.json; creates the configuration directory.");
  m.def(
      "save_capture_setup", [self](pyb::object setup) { return save_capture_setup(self, setup); }, pyb::arg("setup"),
      "Saves the capture set-up in setup.json.");
  m.def(
      "load_capture_setup", [self]() { return load_capture_setup(self); }, "The saved capture set-up, or None.");
  m.def(
      "resolve_setup_ports", [self](pyb::object setup) { return resolve_setup_ports(self, setup); }, pyb::arg("setup"),
      "(robot_port, teleop_port): where the saved arms are now.");

  // Camera probe.
  bind_video_capture(m);
  // The alias is set only after bind_video_capture, since _VideoCapture must already exist on the
  // module at this point.
  m.attr("_open_capture") = m.attr("_VideoCapture");
  m.def(
      "detect_cameras", [self](long long max_index) { return detect_cameras(self, max_index); }, pyb::arg("max_index"),
      "Probes camera indices 0..max_index-1: [(index, width, height, fps)].");

  // The configure dialogue.
  m.def(
      "interactive_port_selection",
      [self](pyb::object robot_id, pyb::object motor_type) {
        // motor_type defaults to None and is passed straight to find_robot_ports.
        return interactive_port_selection(self, robot_id, motor_type);
      },
      pyb::arg("robot_id"), pyb::arg("motor_type") = none,
      "Asks the user to choose the robot's port among the ports found.");
}
