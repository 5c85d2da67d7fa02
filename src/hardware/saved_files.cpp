// korvane.ports: the saved port per robot and the saved capture set-up.
#include "hardware/ports_internal.hpp"

namespace korvane::hardware::ports {

// Only builds the path from config.HF_LEROBOT_HOME; nothing is created here.
pyb::object config_dir() {
  pyb::object home = korvane::py::import_module("config").attr("HF_LEROBOT_HOME");
  return pyb::module_::import("pathlib").attr("Path")(home) / pyb::str("korvane");
}

pyb::object file_in_config_dir(const pyb::module_& m, const char* name) {
  // Goes through the module attribute, so a replaced get_config_dir is used. The directory and its
  // parents are created on each call if missing.
  pyb::object dir = m.attr("get_config_dir")();
  dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  return dir / pyb::str(name);
}

// Reads the existing file, which must hold an object, and merges in this one robot's entry. Other
// robots are kept, and an existing entry for the same id is replaced in its place. The entry is
// converted as a one-entry dict so that robot_id passes through the same key rules as any dict
// key.
pyb::object save_port_config(const pyb::module_& m, const pyb::object& robot_id, const pyb::object& port_config) {
  pyb::object path = m.attr("get_ports_config_path")();
  Json doc = Json::object();
  if (truthy(path.attr("exists")())) {
    doc = read_json_file(path);
    require_object(doc, "ports.json");
  }
  pyb::dict one;
  one[robot_id] = port_config;
  Json member = py::py_to_json(one, kSavedJsonRules);
  for (auto& [key, value] : member.items()) doc[key] = value;
  write_saved_json(path, doc);
  return path;
}

pyb::object load_port_config(const pyb::module_& m, const pyb::object& robot_id) {
  pyb::object path = m.attr("get_ports_config_path")();
  if (!truthy(path.attr("exists")())) return pyb::none();
  Json doc = read_json_file(path);
  // The file is checked before robot_id, so a malformed file raises even when the id is not a str.
  require_object(doc, "ports.json");
  // Stored keys are always text, so an id that is not a str can never match one.
  if (!pyb::isinstance<pyb::str>(robot_id)) return pyb::none();
  const std::string key = robot_id.cast<std::string>();
  if (!doc.contains(key)) return pyb::none();
  return make_from_mapping(m.attr("RobotPortConfig"), py::json_to_py(doc[key]));
}

pyb::dict list_saved_configs(const pyb::module_& m) {
  pyb::object path = m.attr("get_ports_config_path")();
  pyb::dict out;
  if (!truthy(path.attr("exists")())) return out;
  Json doc = read_json_file(path);
  require_object(doc, "ports.json");
  pyb::object cls = m.attr("RobotPortConfig");
  // Each entry becomes a RobotPortConfig built from its mapping, keyed by robot id.
  for (auto& [key, value] : doc.items()) out[pyb::str(key)] = make_from_mapping(cls, py::json_to_py(value));
  return out;
}

// Returns the saved port when the system still lists it. Otherwise it looks for a port, USB or
// not, with the saved serial number. For example, saved /dev/ttyACM0 with the arm now at
// /dev/ttyACM1 under the same serial number prints a note, saves ACM1 and returns it. With no
// saved record, no serial number or no match, the result is None.
pyb::object get_port_for_robot(const pyb::module_& m, const pyb::object& robot_id) {
  pyb::object record = m.attr("load_port_config")(robot_id);
  if (record.is_none()) return pyb::none();
  // filter_usb is false so that ports of every kind are considered, both for the device match and
  // for the serial fallback.
  pyb::list ports = m.attr("list_serial_ports")("filter_usb"_a = false);
  pyb::dict by_device;
  for (auto p : ports) by_device[p.attr("device")] = p;
  pyb::object saved = record.attr("port");
  if (by_device.contains(saved)) return saved;
  pyb::object serial = record.attr("serial_number");
  if (serial.is_none() || !truthy(serial)) return pyb::none();
  for (auto p : ports) {
    pyb::object sn = p.attr("serial_number");
    if (sn.is_none() || !sn.equal(serial)) continue;
    pyb::object device = p.attr("device");
    say(m, "[yellow]Note:[/yellow] " + esc(robot_id) + " moved from " + esc(saved) + " to " + esc(device));
    record.attr("port") = device;
    // Goes through the module's save_port_config, which rewrites ports.json with the updated
    // record.
    m.attr("save_port_config")(robot_id, record);
    return device;
  }
  return pyb::none();
}

void show_saved_configs(const pyb::module_& m) {
  pyb::dict saved = m.attr("list_saved_configs")();
  if (pyb::len(saved) == 0) {
    say(m, "[yellow]No saved port configurations.[/yellow]");
    say(m, "Use [cyan]korvane configure <robot_id>[/cyan] to set up a robot.");
    return;
  }
  pyb::object table = rich("rich.table", "Table")("title"_a = "Saved Port Configurations", "show_header"_a = true,
                                                  "header_style"_a = "bold cyan");
  table.attr("add_column")("Robot ID", "style"_a = "green");
  table.attr("add_column")("Port");
  table.attr("add_column")("Description", "style"_a = "dim");
  table.attr("add_column")("Motors", "style"_a = "magenta");
  table.attr("add_column")("Status");
  for (auto item : saved) {
    pyb::object robot_id = pyb::reinterpret_borrow<pyb::object>(item.first);
    pyb::object record = pyb::reinterpret_borrow<pyb::object>(item.second);
    // The lookup may itself rewrite ports.json when a port has moved; saved is a dict already
    // read, so the loop is not affected.
    pyb::object current = m.attr("get_port_for_robot")(robot_id);
    // The port the lookup found now, where the arm really is.
    pyb::object port = current.is_none() ? record.attr("port") : current;
    pyb::object description = record.attr("description");
    pyb::object count = record.attr("motor_count");
    // A missing or empty description and a missing or zero motor count show as "-".
    table.attr("add_row")(esc(robot_id), esc(port),
                          (!description.is_none() && truthy(description)) ? esc(description) : std::string("-"),
                          (!count.is_none() && truthy(count)) ? esc(count) : std::string("-"),
                          current.is_none() ? "[red]NOT FOUND[/red]" : "[green]OK[/green]");
  }
  m.attr("console").attr("print")(table);
}

pyb::object save_capture_setup(const pyb::module_& m, const pyb::object& setup) {
  pyb::object path = m.attr("get_setup_config_path")();
  // Replaces the whole file with the given set-up; nothing from the old file is merged.
  write_saved_json(path, py::py_to_json(setup, kSavedJsonRules));
  say(m, "[dim]Config saved to " + esc(path) + "[/dim]");
  return path;
}

pyb::object load_capture_setup(const pyb::module_& m) {
  pyb::object path = m.attr("get_setup_config_path")();
  if (!truthy(path.attr("exists")())) return pyb::none();
  Json doc = read_json_file(path);
  require_object(doc, "setup.json");
  pyb::dict data = py::json_to_py(doc);
  // A missing required key raises KeyError, as indexing a Python dict would.
  auto member = [&](const char* key) -> pyb::object {
    if (!data.contains(key)) {
      PyErr_SetObject(PyExc_KeyError, pyb::str(key).ptr());
      throw pyb::error_already_set();
    }
    return data[key];
  };
  pyb::object role = m.attr("PortRoleConfig");
  pyb::object robot_type = member("robot_type");
  pyb::object teleop_type = member("teleop_type");
  pyb::object leader = make_from_mapping(role, member("leader"));
  pyb::object follower = make_from_mapping(role, member("follower"));
  // cameras defaults to None and selected_cameras to an empty list when absent.
  pyb::object cameras = data.contains("cameras") ? pyb::object(data["cameras"]) : pyb::none();
  pyb::object selected = data.contains("selected_cameras") ? pyb::object(data["selected_cameras"]) : pyb::list();
  return m.attr("CaptureSetup")("robot_type"_a = robot_type, "teleop_type"_a = teleop_type, "leader"_a = leader,
                                "follower"_a = follower, "cameras"_a = cameras, "selected_cameras"_a = selected);
}

// Finds each arm by its saved serial number among the USB serial ports. An arm that is not found
// gives None. For example, a follower with last_port /dev/ttyACM0 now seen at /dev/ttyACM2 has
// last_port set to ACM2, the set-up is saved, and ACM2 is returned.
pyb::tuple resolve_setup_ports(const pyb::module_& m, const pyb::object& setup) {
  pyb::list ports = m.attr("list_serial_ports")("filter_usb"_a = true);
  pyb::dict by_serial;
  for (auto p : ports) {
    pyb::object sn = p.attr("serial_number");
    // Ports with no serial number or an empty one cannot be told apart, so they are left out.
    if (!sn.is_none() && truthy(sn)) by_serial[sn] = p.attr("device");  // a later port wins
  }
  pyb::object follower = setup.attr("follower");
  pyb::object leader = setup.attr("leader");
  pyb::object robot_port = by_serial.attr("get")(follower.attr("serial_number"));
  pyb::object teleop_port = by_serial.attr("get")(leader.attr("serial_number"));

  // Two arms behind one device (adapters that report the same serial
  // number) cannot both be used: neither counts as found.
  if (!robot_port.is_none() && !teleop_port.is_none() && robot_port.equal(teleop_port)) {
    return pyb::make_tuple(pyb::none(), pyb::none());
  }

  bool changed = false;
  // last_port changes only for an arm that was found, and the file is written only when a value
  // actually differs.
  if (!robot_port.is_none() && !robot_port.equal(follower.attr("last_port"))) {
    follower.attr("last_port") = robot_port;
    changed = true;
  }
  if (!teleop_port.is_none() && !teleop_port.equal(leader.attr("last_port"))) {
    leader.attr("last_port") = teleop_port;
    changed = true;
  }
  if (changed) m.attr("save_capture_setup")(setup);
  return pyb::make_tuple(robot_port, teleop_port);
}

}  // namespace korvane::hardware::ports
