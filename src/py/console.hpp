// The terminal renderer: rich, through the C API.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace korvane::py {

// A new rich.console.Console() with default settings.
pybind11::object make_console();

// Gives module `m` its `console` attribute, made by make_console() on first
// access (a module __getattr__), so importing the module does not import rich.
void set_lazy_console(pybind11::module_ m);

// rich.markup.escape(text): outside text shown inside markup.
std::string markup_escape(const std::string& text);

// module.console.print(markup): the module's console, looked up at call time.
void say(const pybind11::module_& m, const std::string& markup);

// bool(value), with an error raised by __bool__ passed on.
bool truthy(pybind11::handle value);

}  // namespace korvane::py
