/*
 * Wraps the rich library for the package. It builds consoles, installs a module-level console that
 * is made on first use, escapes and prints markup, and tests truthiness with errors passed on.
 */
#include "py/console.hpp"

namespace korvane::py {

namespace pyb = pybind11;

pyb::object make_console() { return pyb::module_::import("rich.console").attr("Console")(); }

void set_lazy_console(pyb::module_ m) {
  // The closure holds only a weak reference, so the module and its own __getattr__ do not keep
  // each other alive.
  pyb::object weak_module = pyb::module_::import("weakref").attr("ref")(m);
  m.attr("__getattr__") = pyb::cpp_function([weak_module](const std::string& name) -> pyb::object {
    pyb::object module = weak_module();
    if (name == "console" && !module.is_none()) {
      pyb::object console = make_console();
      // Binding the attribute caches the console: later lookups find it directly and never reach
      // __getattr__ again.
      module.attr("console") = console;
      return console;
    }
    const std::string owner = module.is_none() ? "korvane" : pyb::str(module.attr("__name__")).cast<std::string>();
    throw pyb::attribute_error("module '" + owner + "' has no attribute '" + name + "'");
  });
}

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
  // A negative result means __bool__ raised; the error indicator is left set for error_already_set
  // to fetch.
  if (r < 0) throw pyb::error_already_set();
  return r == 1;
}

}  // namespace korvane::py
