// The extension module's entry point: it creates the package `korvane` and
// runs the package body. Submodules are made by the package's importer, which
// answers for every module built into this binary and runs its body on first
// import.
#include <pybind11/pybind11.h>

#include <string>

#include "py/awaitable.hpp"
#include "py/errors.hpp"
#include "py/modules.hpp"
#include "py/runtime.hpp"

namespace pyb = pybind11;

namespace korvane::py {

namespace {

// Allocated on its first call and never freed, so it exists whenever the first ModuleRegistration
// runs, and it outlives static destruction.
std::map<std::string, ModuleBody>& registry() {
  static auto* bodies = new std::map<std::string, ModuleBody>();
  return *bodies;
}

constexpr const char* kPackage = "korvane";
constexpr const char* kDoc = "Korvane SDK for robot teleoperation and data collection.";

// The five library names, in export order, with the module that defines each.
struct Export {
  const char* name;
  const char* module;
};
// An entry with no module exports the submodule that has that name; each other entry exports the
// attribute of that name from its module.
constexpr Export kExports[] = {
    {"config", nullptr},
    {"OrvexSession", "session"},
    {"OrvexGrpcClient", "grpc_client"},
    {"WebRTCStreamer", "webrtc_streamer"},
    {"authenticate_with_browser", "auth"},
};
// Modules the package body loads, in this order; each loads what it needs
// itself, so they complete as config, grpc_client, auth, webrtc_streamer, session.
constexpr const char* kEager[] = {"config", "session", "grpc_client", "webrtc_streamer", "auth"};

// Maps "korvane.<name>" to the body registered under name. For example, "korvane.auth" looks up
// "auth", while "auth" alone, or any name outside the package, gives nullptr.
ModuleBody body_for(const std::string& fullname) {
  const std::string prefix = std::string(kPackage) + ".";
  if (fullname.rfind(prefix, 0) != 0) return nullptr;
  auto it = registry().find(fullname.substr(prefix.size()));
  return it == registry().end() ? nullptr : it->second;
}

struct Importer {};

void run_body(pyb::module_ m, const std::string& fullname) {
  ModuleBody body = body_for(fullname);
  if (!body) throw pyb::import_error("No module named '" + fullname + "'");
  body(m);
}

// The class lives in a module named korvane._importer, so install_importer can recognise an
// installed finder by its type's __module__. find_spec names the instance as the loader,
// create_module returns None so that Python creates a plain module, and exec_module then runs the
// registered body in it.
pyb::object make_importer() {
  pyb::module_ scope = pyb::reinterpret_steal<pyb::module_>(PyModule_New("korvane._importer"));
  if (!scope) throw pyb::error_already_set();
  pyb::class_<Importer>(scope, "Importer")
      .def(pyb::init<>())
      .def(
          "find_spec",
          [](pyb::object self, const std::string& fullname, pyb::object path, pyb::object target) -> pyb::object {
            // None lets the remaining finders on sys.meta_path try the name.
            if (!body_for(fullname)) return pyb::none();
            auto machinery = pyb::module_::import("importlib.machinery");
            return machinery.attr("ModuleSpec")(fullname, self, pyb::arg("origin") = "built-in");
          },
          pyb::arg("fullname"), pyb::arg("path") = pyb::none(), pyb::arg("target") = pyb::none())
      .def("create_module", [](pyb::object, pyb::object) { return pyb::none(); })
      .def("exec_module",
           [](pyb::object, pyb::module_ m) { run_body(m, m.attr("__spec__").attr("name").cast<std::string>()); })
      .def("is_package", [](pyb::object, const std::string&) { return false; })
      // `python -m korvane.<name>`: runpy executes this code in __main__,
      // which then receives the module's body.
      .def("get_code",
           [](pyb::object, const std::string& fullname) -> pyb::object {
             if (!body_for(fullname)) throw pyb::import_error("No module named '" + fullname + "'");
             auto builtins = pyb::module_::import("builtins");
             // The compiled line passes the __name__ of the namespace that runpy executes it in to
             // run_as_main, so the body fills that module rather than a fresh korvane.<name>.
             return builtins.attr("compile")("__spec__.loader.run_as_main(__name__, __spec__.name)\n",
                                             "<" + fullname + ">", "exec");
           })
      .def("get_source", [](pyb::object, const std::string&) { return pyb::none(); })
      .def("run_as_main", [](pyb::object, const std::string& name, const std::string& fullname) {
        auto sys = pyb::module_::import("sys");
        run_body(sys.attr("modules")[pyb::str(name)].cast<pyb::module_>(), fullname);
      });
  return scope.attr("Importer")();
}

// Inserting at the front puts the importer ahead of the standard finders. The scan returns early
// when one is already present, so repeated runs of the package body still leave a single finder.
void install_importer() {
  auto sys = pyb::module_::import("sys");
  pyb::list meta_path = sys.attr("meta_path");
  for (auto finder : meta_path) {
    if (pyb::str(pyb::type::of(finder).attr("__module__")).cast<std::string>() == "korvane._importer") return;
  }
  meta_path.insert(0, make_importer());
}

void package_body(pyb::module_ pkg) {
  pkg.attr("__doc__") = kDoc;
  // An empty __path__ makes the module a package, so imports of korvane.<name> go through
  // sys.meta_path, where the importer answers.
  pkg.attr("__path__") = pyb::list();
  install_runtime_hooks();
  register_error_translators();
  install_awaitable_helpers();
  install_importer();

  // Names not registered in this binary are skipped, both here and in the exports below, so
  // __all__ lists exactly what was set on the package.
  for (const char* name : kEager) {
    if (registry().count(name)) import_module(name);
  }
  pyb::list all;
  for (const auto& e : kExports) {
    if (e.module == nullptr) {
      if (!registry().count(e.name)) continue;
      pkg.attr(e.name) = import_module(e.name);
    } else {
      if (!registry().count(e.module)) continue;
      pkg.attr(e.name) = import_module(e.module).attr(e.name);
    }
    all.append(e.name);
  }
  pkg.attr("__all__") = all;
}

// Returns 0 on success, or -1 with the Python error set. A pybind error is restored directly; any
// other exception is passed to rethrow and restored once it comes back as a pybind error.
int exec_package(PyObject* module) {
  try {
    package_body(pyb::reinterpret_borrow<pyb::module_>(module));
    return 0;
  } catch (pyb::error_already_set& e) {
    e.restore();
  } catch (...) {
    try {
      rethrow(std::current_exception());
    } catch (pyb::error_already_set& e) {
      e.restore();
    }
  }
  return -1;
}

// Py_mod_exec selects multi-phase initialisation: Python creates the module itself, then calls
// exec_package on it.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_package)},
    {0, nullptr},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    kPackage,
    kDoc,
    0,  // no per-module state: the package lives once per process
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// A second registration under the same name replaces the first.
ModuleRegistration::ModuleRegistration(const char* name, ModuleBody body) { registry()[name] = body; }

const std::map<std::string, ModuleBody>& module_bodies() { return registry(); }

// Goes through the normal import system, so sys.modules caches the module and its body runs on
// first import only.
pyb::module_ import_module(const char* name) {
  return pyb::module_::import((std::string(kPackage) + "." + name).c_str());
}

}  // namespace korvane::py

extern "C" PYBIND11_EXPORT PyObject* PyInit_korvane() { return PyModuleDef_Init(&korvane::py::g_def); }
