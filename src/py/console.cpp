#include "py/console.hpp"

namespace korvane::py {

namespace pyb = pybind11;

pyb::object make_console() { return pyb::module_::import("rich.console").attr("Console")(); }

std::string markup_escape(const std::string& text) {
  return pyb::module_::import("rich.markup").attr("escape")(pyb::str(text)).cast<std::string>();
}

void console_print(const pyb::object& console, const std::string& markup) {
  console.attr("print")(pyb::str(markup));
}

}  // namespace korvane::py
