// korvane.ports: the interactive choice of a port.
#include "hardware/ports_internal.hpp"

namespace korvane::hardware::ports {

// Walks the user from a scan to a saved RobotPortConfig and returns that record. It returns None
// when no motors are found or the user declines or cancels, and in that case nothing is saved.
pyb::object interactive_port_selection(const pyb::module_& m, const pyb::object& robot_id,
                                       const pyb::object& motor_type) {
  pyb::object panel = rich("rich.panel", "Panel")("Configuring port for [cyan]" + esc(robot_id) + "[/cyan]",
                                                  "title"_a = "Port Configuration", "border_style"_a = "blue");
  m.attr("console").attr("print")(panel);
  // The scan is called through the module attribute, so whatever find_robot_ports is bound to on
  // the module at call time is what runs.
  pyb::list ports = m.attr("find_robot_ports")("motor_type"_a = motor_type, "verbose"_a = true);
  const std::size_t n = pyb::len(ports);
  // A second, plain listing tells the two failures apart: no USB adapter plugged in at all, or
  // adapters present but no motor answered on any of them.
  if (n == 0) {
    pyb::list usb = m.attr("list_serial_ports")();
    if (pyb::len(usb) == 0) {
      say(m, "\n[red]No USB serial ports found![/red]");
      say(m, "Make sure your robot is connected via USB.");
    } else {
      say(m, "\n[red]No motors found![/red]");
      say(m, "Make sure the robot is powered on and its USB adapter is connected.");
    }
    return pyb::none();
  }
  pyb::object chosen;
  if (n == 1) {
    chosen = ports[0];
    say(m, "\n[green]Found one port:[/green] " + esc(chosen.attr("device")));
    // The prompt defaults to yes, so pressing Enter accepts the single port found.
    bool yes = truthy(rich("rich.prompt", "Confirm")
                          .attr("ask")("Use this port?", "default"_a = true, "console"_a = m.attr("console")));
    if (!yes) return pyb::none();
  } else {
    say(m, "\n[yellow]Multiple ports found. Select one:[/yellow]");
    pyb::list choices;
    for (std::size_t i = 0; i < n; ++i) {
      pyb::object p = ports[i];
      std::string line =
          "  [" + std::to_string(i + 1) + "] " + esc(p.attr("device")) + " - " + esc(p.attr("description"));
      pyb::object ids = p.attr("motor_ids");
      if (!ids.is_none() && truthy(ids)) line += " (" + std::to_string(pyb::len(ids)) + " motors)";
      say(m, line);
      // Each choice is the 1-based number printed for that port, as a string; "0" for cancel is
      // added only after the loop.
      choices.append(std::to_string(i + 1));
    }
    say(m, "  [0] Cancel");
    choices.append("0");
    std::string answer = pyb::str(rich("rich.prompt", "Prompt")
                                      .attr("ask")("Enter number", "choices"_a = choices, "show_choices"_a = false,
                                                   "console"_a = m.attr("console")))
                             .cast<std::string>();
    if (answer == "0") return pyb::none();
    // The prompt only accepts strings from choices and "0" has returned above, so stoul succeeds
    // and the index is in 0..n-1; e.g. answer "2" selects ports[1].
    chosen = ports[std::stoul(answer) - 1];
  }
  pyb::object ids = chosen.attr("motor_ids");
  // motor_count stays None, not 0, when the scan recorded no motor ids for the chosen port.
  pyb::object count = (!ids.is_none() && truthy(ids)) ? pyb::object(pyb::int_(pyb::len(ids))) : pyb::none();
  pyb::object record = m.attr("RobotPortConfig")("port"_a = chosen.attr("device"),
                                                 "serial_number"_a = chosen.attr("serial_number"),
                                                 "description"_a = chosen.attr("description"), "motor_count"_a = count);
  m.attr("save_port_config")(robot_id, record);
  say(m, "\n[green]Saved![/green] You can now use: [cyan]korvane show-config[/cyan]");
  return record;
}

}  // namespace korvane::hardware::ports
