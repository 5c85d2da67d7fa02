// The terminal renderer: rich, through the C API.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace korvane::py {

// A new rich.console.Console() with default settings.
pybind11::object make_console();

// rich.markup.escape(text): outside text shown inside markup.
std::string markup_escape(const std::string& text);

}  // namespace korvane::py
