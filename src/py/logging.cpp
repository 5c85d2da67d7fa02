#include "py/logging.hpp"

#include <pybind11/pybind11.h>

#include <cstdio>

#include "py/runtime.hpp"

namespace korvane::py {

namespace pyb = pybind11;

void log(Level level, const std::string& msg) {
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

std::string escape_control(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace korvane::py
