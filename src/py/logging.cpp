#include "py/logging.hpp"

#include <pybind11/pybind11.h>

#include "py/runtime.hpp"

namespace korvane::py {

namespace pyb = pybind11;

namespace {
// Every line of the log goes to Python from the moment the module is loaded.
const bool g_sink_installed = (set_log_sink(&log_to_python), true);
}  // namespace

void log_to_python(LogLevel level, const std::string& msg) {
  with_gil([&] {
    pyb::error_scope keep_pending;  // a pending error of the caller survives the call
    try {
      auto logging = pyb::module_::import("logging");
      logging.attr("getLogger")().attr("log")(static_cast<int>(level), pyb::str(msg));
    } catch (pyb::error_already_set& e) {
      e.discard_as_unraisable("korvane logging");
    }
  });
}

}  // namespace korvane::py
