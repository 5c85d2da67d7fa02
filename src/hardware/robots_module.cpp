// korvane.robots: the robot and teleoperator types of a discovered pair of arms.
#include <pybind11/pybind11.h>

#include <string>

#include "py/console.hpp"
#include "py/modules.hpp"

namespace pyb = pybind11;

namespace {

using korvane::py::say;

// The command line's prompt: "label [default]: " on standard output, the
// answer read from standard input. An empty answer gives the default, or
// asks again when there is none. End of input raises EOFError.
pyb::object ask(const std::string& label, const pyb::object& default_answer) {
  // Going through builtins.input gives Python's own prompt handling, and an EOFError on end of
  // input.
  auto input = pyb::module_::import("builtins").attr("input");
  std::string prompt = label;
  if (!default_answer.is_none()) prompt += " [" + pyb::str(default_answer).cast<std::string>() + "]";
  prompt += ": ";
  for (;;) {
    pyb::object answer = input(prompt);
    // Any non-empty answer counts, even one made only of spaces. With no default, an empty answer
    // loops until something is typed.
    if (pyb::len(answer) > 0) return answer;
    if (!default_answer.is_none()) return default_answer;
  }
}

// Takes the robot from the first port whose motor_type is set, truthy and present in the module's
// _MOTOR_TYPE_TO_ROBOT. For example, ports with motor_type None and then "feetech" give
// ("so101_follower", "so101_leader"). The table is read from the module on each call, so replacing
// that attribute changes the result.
pyb::object infer_robot_type(const pyb::module_& m, const pyb::object& ports) {
  pyb::object table = m.attr("_MOTOR_TYPE_TO_ROBOT");
  auto getattr = pyb::module_::import("builtins").attr("getattr");
  for (auto port : ports) {
    // Ports without a motor_type attribute count as having none.
    pyb::object motor_type = getattr(port, "motor_type", pyb::none());
    if (motor_type.is_none() || !PyObject_IsTrue(motor_type.ptr())) continue;
    if (!table.attr("__contains__")(motor_type).cast<bool>()) continue;
    pyb::object entry = table[motor_type];
    // Entry slot 0 is the name shown; it is escaped so that brackets in it are not taken as
    // console markup.
    say(m, "[green]Detected robot type:[/green] " + korvane::py::markup_escape(pyb::str(entry[pyb::int_(0)])));
    return pyb::make_tuple(entry[pyb::int_(1)], entry[pyb::int_(2)]);
  }
  return pyb::none();
}

pyb::tuple prompt_robot_type(const pyb::module_& m) {
  pyb::list presets;
  presets.append(pyb::make_tuple("SO-101", "so101_follower", "so101_leader"));
  presets.append(pyb::make_tuple("SO-100", "so100_follower", "so100_leader"));
  presets.append(pyb::make_tuple("Koch v1.1", "koch_follower", "koch_leader"));

  say(m, "\n[bold cyan]Select your robot type:[/bold cyan]");
  // The menu is numbered from 1, so a selection of n picks presets[n - 1].
  for (std::size_t i = 0; i < pyb::len(presets); ++i) {
    say(m, "  [" + std::to_string(i + 1) + "] " + pyb::str(presets[i][pyb::int_(0)]).cast<std::string>());
  }
  say(m, "  [0] Other (enter manually)");
  // The default "1" makes an empty answer pick the first preset.
  pyb::object answer = ask("Selection", pyb::str("1"));

  long long choice = 0;
  try {
    // Python's int() allows surrounding spaces, so " 2 " selects the second preset. Text that is
    // not a number raises ValueError, which is mapped to 0 and leads to the manual entry below.
    pyb::object number = pyb::module_::import("builtins").attr("int")(answer);
    int overflow = 0;
    choice = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow != 0) choice = 0;
  } catch (pyb::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    choice = 0;
  }
  // 0, negative numbers, numbers past the list and overflowing numbers all lead to manual entry.
  if (choice >= 1 && choice <= static_cast<long long>(pyb::len(presets))) {
    pyb::object preset = presets[static_cast<std::size_t>(choice - 1)];
    say(m, "  Using [green]" + pyb::str(preset[pyb::int_(0)]).cast<std::string>() + "[/green]");
    return pyb::make_tuple(preset[pyb::int_(1)], preset[pyb::int_(2)]);
  }
  // These prompts have no default, so each one repeats until it gets a non-empty answer.
  pyb::object robot_type = ask("Robot type (e.g., so101_follower)", pyb::none());
  pyb::object teleop_type = ask("Teleop type (e.g., so101_leader)", pyb::none());
  return pyb::make_tuple(robot_type, teleop_type);
}

}  // namespace

KORVANE_MODULE(robots) {
  m.attr("__doc__") = "Robot and teleoperator types of a discovered pair of arms.";
  korvane::py::set_lazy_console(m);
  // Maps a port's motor_type to (name shown, robot type, teleoperator type).
  pyb::dict table;
  table["feetech"] = pyb::make_tuple("SO-101", "so101_follower", "so101_leader");
  table["dynamixel"] = pyb::make_tuple("Koch v1.1", "koch_follower", "koch_leader");
  m.attr("_MOTOR_TYPE_TO_ROBOT") = table;

  // The lambdas capture the module by value, so the functions can later read its table and
  // console.
  pyb::module_ self = m;
  m.def(
      "infer_robot_type", [self](pyb::object ports) { return infer_robot_type(self, ports); }, pyb::arg("ports"),
      "(robot type, teleoperator type) from the first port with a known motor type, or None.");
  m.def(
      "prompt_robot_type", [self]() { return prompt_robot_type(self); },
      "Asks the operator for the robot type: (robot type, teleoperator type).");
}
