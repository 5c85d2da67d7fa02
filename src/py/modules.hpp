// The package's modules: each Python module of korvane has a body function,
// written in C++, that fills its module object. Bodies register themselves
// with KORVANE_MODULE; the package's importer runs a body the first time its
// module is imported (the package body imports the eager ones).
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <string>

namespace korvane::py {

using ModuleBody = void (*)(pybind11::module_ m);

struct ModuleRegistration {
  ModuleRegistration(const char* name, ModuleBody body);
};

// Name (without "korvane.") to body, for every module built into this binary.
const std::map<std::string, ModuleBody>& module_bodies();

// import korvane.<name>: the module from sys.modules, or freshly loaded.
pybind11::module_ import_module(const char* name);

}  // namespace korvane::py

// KORVANE_MODULE(config) { m.attr("X") = ...; }
#define KORVANE_MODULE(name)                                                                                       \
  static void korvane_module_body_##name(pybind11::module_ m);                                                     \
  static ::korvane::py::ModuleRegistration korvane_module_registration_##name(#name, &korvane_module_body_##name); \
  static void korvane_module_body_##name(pybind11::module_ m)
