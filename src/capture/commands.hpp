// The page's commands as the capture gets them from the session (Python
// values), parsed once at this boundary.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "webrtc/control_protocol.hpp"

namespace korvane::capture {

using webrtc::Command;
using webrtc::Status;

// The command a value from wait_for_command names; Other for None, for any
// other text and for anything that is not text.
inline Command command_of(pybind11::handle value) {
  if (!PyUnicode_Check(value.ptr())) return Command::Other;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) {
    PyErr_Clear();  // text that is not UTF-8 (lone surrogates) names no command
    return Command::Other;
  }
  return webrtc::parse_command(std::string_view(data, static_cast<std::size_t>(size)));
}

}  // namespace korvane::capture
