#include "py/console.hpp"

namespace korvane::py {

namespace pyb = pybind11;

pyb::object make_console() { return pyb::module_::import("rich.console").attr("Console")(); }

std::string markup_escape(const std::string& text) {
  std::string out = pyb::module_::import("rich.markup").attr("escape")(pyb::str(text)).cast<std::string>();
  // A backslash at the very end would escape the tag that follows the text
  // ("[cyan]ann\\[/cyan]" shows "ann[/cyan]"): double an odd trailing run.
  size_t run = 0;
  while (run < out.size() && out[out.size() - 1 - run] == '\\') ++run;
  if (run % 2 == 1) out += '\\';
  return out;
}

void say(const pyb::module_& m, const std::string& markup) { m.attr("console").attr("print")(pyb::str(markup)); }

bool truthy(pyb::handle value) {
  const int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw pyb::error_already_set();
  return r == 1;
}

}  // namespace korvane::py
