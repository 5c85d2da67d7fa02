// korvane.cli: the `korvane` command. The parser is CLI11 (command_line);
// this module runs what it parsed: the global callback (logging set-up and
// the update check), then the command's operation, each looked up on the
// module when it runs. Commands load the modules they call into only then,
// so `korvane --help` loads neither the robot library nor the hardware and
// capture modules.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/capture_config.hpp"
#include "cli/command_line.hpp"
#include "cli/update_check.hpp"
#include "common/http.hpp"
#include "py/console.hpp"
#include "py/errors.hpp"
#include "py/http.hpp"
#include "py/logging.hpp"
#include "py/modules.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;

namespace korvane::cli {

namespace {

using korvane::py::say;

constexpr const char* kModuleDoc = "Korvane CLI - Command-line interface for robot teleoperation and data collection.";
constexpr const char* kCallbackDoc = "Korvane CLI - Robot teleoperation and data collection.";

// The public package index; a module-level name so that it can be pointed elsewhere.
constexpr const char* kPackageIndex = "https://pypi.org";
constexpr const char* kPackageName = "korvane";
constexpr double kIndexTimeout = 3.0;  // seconds for the whole request
constexpr const char* kUpgradeCommand = "pip install --upgrade korvane";
constexpr const char* kUpdateTitle = "\u2728 Update available! \u2728";

constexpr const char* kInfoFormat = "%(levelname)s: %(message)s";
constexpr const char* kDebugFormat = "%(levelname)s [%(name)s]: %(message)s";

// Exit codes beyond the parser's own.
constexpr int kErrorExitCode = 1;
constexpr int kInterruptExitCode = 130;

void write_to(const char* stream, const std::string& text) {
  pyb::object out = pyb::module_::import("sys").attr(stream);
  out.attr("write")(py::utf8_lossy(text));
  out.attr("flush")();
}

// ------------------------------------------------------- logging, update check

void setup_logging(bool debug) {
  pyb::module_ logging = pyb::module_::import("logging");
  logging.attr("basicConfig")("level"_a = logging.attr(debug ? "DEBUG" : "INFO"),
                              "format"_a = debug ? kDebugFormat : kInfoFormat);
  if (!debug) logging.attr("getLogger")("lerobot").attr("setLevel")(logging.attr("WARNING"));
}

void show_update_notice(const pyb::module_& m) {
  pyb::object panel = pyb::module_::import("rich.panel").attr("Panel");
  pyb::object notice = panel(pyb::str(std::string("[bold yellow]") + kUpgradeCommand + "[/bold yellow]"),
                             "title"_a = kUpdateTitle, "border_style"_a = "yellow", "expand"_a = false);
  m.attr("console").attr("print")(notice, "justify"_a = "center");
}

void check_for_updates(const pyb::module_& m) {
  try {
    // Looked up when called: no installed package, no request.
    pyb::object installed = pyb::module_::import("importlib.metadata").attr("version")(kPackageName);
    http::Request request;
    request.method = "GET";
    request.url = index_document_url(pyb::str(m.attr("PACKAGE_INDEX")).cast<std::string>());
    request.connect_timeout = request.read_timeout = request.total_timeout = kIndexTimeout;
    request.max_reply_bytes = kMaxIndexDocumentBytes;
    http::Response response = py::perform_interruptibly(request);
    if (response.status >= 400 && response.status <= 599) return;
    std::optional<json::Json> latest = latest_version(response.body);
    if (!latest) return;
    if (differs(*latest, pyb::str(installed).cast<std::string>())) show_update_notice(m);
  } catch (pyb::error_already_set& e) {
    // An interrupt from the terminal (or an exit request) is no failure of the check.
    if (!e.matches(PyExc_Exception)) throw;
    py::log_debug("Update check failed: " + py::error_text(e.type(), e.value()));
  } catch (const std::exception& e) {
    // No connection, a time-out, a body that is not text: the command goes on.
    py::log_debug(std::string("Update check failed: ") + e.what());
  }
}

// ----------------------------------------------------------------- commands

void reset(const pyb::module_& m, bool cameras, bool ports) {
  pyb::module_ ports_module = py::import_module("ports");
  pyb::object get_path = ports_module.attr("get_setup_config_path");
  pyb::object load = ports_module.attr("load_capture_setup");
  pyb::object save = ports_module.attr("save_capture_setup");
  pyb::module_ os = pyb::module_::import("os");

  pyb::object path = get_path();
  if (!os.attr("path").attr("exists")(path).cast<bool>()) {
    say(m, "[yellow]No saved configuration found.[/yellow]");
    return;
  }
  const bool reset_all = !cameras && !ports;
  if (reset_all || ports) {
    os.attr("remove")(path);
    say(m, "[green]Configuration reset.[/green] Hardware will be re-detected on next capture.");
    return;
  }
  pyb::object setup = load();
  if (setup.is_none()) {
    say(m, "[yellow]No saved configuration found.[/yellow]");
    return;
  }
  setup.attr("cameras") = pyb::none();
  setup.attr("selected_cameras") = pyb::list();
  save(setup);
  say(m, "[green]Camera configuration reset.[/green] Cameras will be re-detected on next capture.");
}

// The robot and teleoperator configurations of the resolved capture
// configuration, and the configuration itself.
struct Resolved {
  pyb::object config, robot_cfg, teleop_cfg;
};

Resolved resolve(const pyb::module_& m) {
  Resolved r;
  r.config = m.attr("_resolve_capture_config")();
  pyb::object pair = m.attr("_build_robot_teleop_configs")(r.config);
  r.robot_cfg = pair[pyb::int_(0)];
  r.teleop_cfg = pair[pyb::int_(1)];
  return r;
}

void capture(const pyb::module_& m) {
  Resolved r = resolve(m);
  pyb::module_ capture_module = py::import_module("capture");
  pyb::object cfg = capture_module.attr("TeleoperateConfig")("teleop"_a = r.teleop_cfg, "robot"_a = r.robot_cfg,
                                                             "selected_cameras"_a = r.config.attr("selected_cameras"));
  capture_module.attr("teleoperate")(cfg);
}

void serve(const pyb::module_& m) {
  Resolved r = resolve(m);
  pyb::module_ serve_runtime = py::import_module("serve_runtime");
  serve_runtime.attr("run_hosted_serve")("robot_cfg"_a = r.robot_cfg, "teleop_cfg"_a = r.teleop_cfg,
                                         "selected_cameras"_a = r.config.attr("selected_cameras"));
}

// ------------------------------------------------------------- application

// Reports an error that ended a command: one red line naming it, and the
// stack trace first when debugging.
void report_error(const pyb::object& type, const pyb::object& value, const pyb::object& trace, bool debug) {
  if (debug) {
    pyb::module_::import("traceback").attr("print_exception")(type, value, trace);
  }
  std::string text = py::error_text(type, value);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  pyb::object console = pyb::module_::import("rich.console").attr("Console")("stderr"_a = true);
  console.attr("print")(pyb::str("[red]Error:[/red] " + py::markup_escape(text)), "soft_wrap"_a = true,
                        "highlight"_a = false);
}

// The exit code for SystemExit(code), as the interpreter itself would give it.
int exit_code_of(const pyb::object& exit) {
  pyb::object code = exit.attr("code");
  if (code.is_none()) return 0;
  if (pyb::isinstance<pyb::int_>(code)) return code.cast<int>();
  write_to("stderr", pyb::str(code).cast<std::string>() + "\n");
  return kErrorExitCode;
}

// The exit code of a command that ended with an exception.
int ended_by(const pyb::object& type, const pyb::object& value, const pyb::object& trace, bool debug) {
  if (PyErr_GivenExceptionMatches(type.ptr(), PyExc_SystemExit)) return exit_code_of(value);
  if (PyErr_GivenExceptionMatches(type.ptr(), PyExc_KeyboardInterrupt)) {
    write_to("stderr", "\nAborted.\n");
    return kInterruptExitCode;
  }
  report_error(type, value, trace ? trace : pyb::none(), debug);
  return kErrorExitCode;
}

class Application {
 public:
  explicit Application(pyb::module_ module) : module_(std::move(module)) {}

  int run(pyb::object args) {
    // Arguments as the operating system gave them (os.fsencode), so that a
    // robot id that is not valid UTF-8 reaches the command unchanged.
    pyb::module_ os = pyb::module_::import("os");
    if (args.is_none()) args = pyb::module_::import("sys").attr("argv")[pyb::slice(1, {}, {})];
    std::vector<std::string> argv;
    for (auto arg : args) argv.push_back(os.attr("fsencode")(arg).cast<std::string>());

    bool debug = false;
    try {
      Invocation inv = parser_.parse(argv);
      switch (inv.kind) {
        case Invocation::Kind::Help: write_to("stdout", inv.text); return 0;
        case Invocation::Kind::UsageError: write_to("stderr", inv.text); return kUsageExitCode;
        case Invocation::Kind::Run: break;
      }
      debug = inv.debug;
      module_.attr("main_callback")("debug"_a = inv.debug);
      pyb::object operation = module_.attr(inv.operation.c_str());
      if (inv.operation == "configure") {
        operation("robot_id"_a = os.attr("fsdecode")(pyb::bytes(inv.robot_id)));
      } else if (inv.operation == "reset") {
        operation("cameras"_a = inv.cameras, "ports"_a = inv.ports);
      } else {
        operation();
      }
      return 0;
    } catch (pyb::error_already_set& e) {
      return ended_by(e.type(), e.value(), e.trace(), debug);
    } catch (...) {
      pyb::object error = py::exception_object(std::current_exception());
      return ended_by(pyb::type::of(error), error, error.attr("__traceback__"), debug);
    }
  }

  CommandLine& parser() { return parser_; }

 private:
  pyb::module_ module_;
  CommandLine parser_;
};

// The application's Python class, made once per process (a second run of the
// module body, as `python -m korvane.cli` does, reuses it).
pyb::object application_class() {
  static pyb::handle cls = [] {
    pyb::module_ scope = pyb::reinterpret_steal<pyb::module_>(PyModule_New("korvane.cli"));
    if (!scope) throw pyb::error_already_set();
    pyb::class_<Application> c(scope, "Application", "The korvane command-line application.");
    c.def("__call__", &Application::run, "args"_a = pyb::none(),
          "Runs one command line (default: sys.argv[1:]); returns the exit code.");
    c.def_property_readonly("name", [](Application&) { return kProgram; });
    c.def_property_readonly("help", [](Application&) { return kAppHelp; });
    c.def("__repr__", [](Application&) { return std::string("<korvane command-line application>"); });
    return c.release();
  }();
  return pyb::reinterpret_borrow<pyb::object>(cls);
}

}  // namespace

}  // namespace korvane::cli

KORVANE_MODULE(cli) {
  using namespace korvane;
  using namespace korvane::cli;
  m.attr("__doc__") = kModuleDoc;

  application_class();
  m.attr("app") = pyb::cast(std::make_unique<Application>(m));
  py::set_lazy_console(m);
  m.attr("PACKAGE_INDEX") = kPackageIndex;

  pyb::module_ self = m;
  m.def(
      "main", [self]() { return self.attr("app")().cast<int>(); },
      "Runs the korvane command on the process's arguments; returns the exit code.");
  m.def(
      "main_callback",
      [self](bool debug) {
        self.attr("setup_logging")("debug"_a = debug);
        self.attr("check_for_updates")();
      },
      "debug"_a = false, kCallbackDoc);

  const auto& table = commands();
  auto help_of = [&table](const std::string& operation) {
    for (const auto& c : table) {
      if (operation == c.operation) return c.help;
    }
    return "";
  };
  m.def(
      "capture", [self]() { capture(self); }, help_of("capture"));
  m.def(
      "list_ports", []() { py::import_module("ports").attr("find_robot_ports")("verbose"_a = true); },
      help_of("list_ports"));
  m.def(
      "list_cameras", []() { py::import_module("cameras").attr("detect_camera_configs")(); }, help_of("list_cameras"));
  m.def(
      "configure",
      [](pyb::object robot_id) {
        py::import_module("ports").attr("interactive_port_selection")("robot_id"_a = robot_id);
      },
      "robot_id"_a, help_of("configure"));
  m.def(
      "show_config", []() { py::import_module("ports").attr("show_saved_configs")(); }, help_of("show_config"));
  m.def(
      "reset", [self](bool cameras, bool ports) { reset(self, cameras, ports); }, "cameras"_a = false,
      "ports"_a = false, help_of("reset"));
  m.def(
      "serve", [self]() { serve(self); }, help_of("serve"));

  define_capture_config(m);
  m.def("setup_logging", &setup_logging, "debug"_a = false, "Configure logging with appropriate level.");
  m.def(
      "check_for_updates", [self]() { check_for_updates(self); },
      "Check the package index for a newer release of korvane and notify the user.");

  if (pyb::str(m.attr("__name__")).cast<std::string>() == "__main__") {
    pyb::object code = m.attr("main")();
    PyErr_SetObject(PyExc_SystemExit, code.ptr());
    throw pyb::error_already_set();
  }
}
