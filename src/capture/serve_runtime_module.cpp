// korvane.serve_runtime: serve mode. The arms stay connected and browser
// sessions run one after another under one login, each handing its camera
// selection to the next.
#include <pybind11/pybind11.h>

#include <string>

#include "capture/browser_session.hpp"
#include "py/logging.hpp"
#include "py/modules.hpp"
#include "robotlib/robotlib.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;

namespace {

using namespace korvane;

// Local port handed to the browser login as its callback_port.
constexpr int kCallbackPort = 8765;

// selected is rebound to each session's return value, so every session starts with the camera
// selection the previous one left.
void run_hosted_serve(pyb::module_ self, pyb::object robot_cfg, pyb::object teleop_cfg, pyb::object selected) {
  pyb::module_ config = py::import_module("config");

  robotlib::init_logging();
  pyb::object teleop = robotlib::make_teleoperator_from_config(teleop_cfg);
  pyb::object robot = robotlib::make_robot_from_config(robot_cfg);
  pyb::object processors = robotlib::make_default_processors_tuple();
  pyb::object tap = processors[pyb::int_(0)], rap = processors[pyb::int_(1)], rop = processors[pyb::int_(2)];
  teleop.attr("connect")();
  robot.attr("connect")();

  // Camera names are read from the robot once and reused for every session.
  pyb::list camera_names = capture::robot_camera_keys(robot);
  const std::string rule(60, '=');
  py::log_info("\n" + rule + "\n  korvane serve\n  HTTP  : " + std::string(pyb::str(config.attr("ORVEX_HTTP_SERVER"))) +
               "\n  Flight: " + std::string(pyb::str(config.attr("ORVEX_GRPC_SERVER"))) + "\n" + rule);

  // One login for the whole serve; the same user_id is passed to each session.
  pyb::object user_id = self.attr("authenticate_with_browser")(pyb::arg("frontend_url") = config.attr("LUMARA_URL"),
                                                               pyb::arg("callback_port") = kCallbackPort);

  try {
    for (;;) {
      py::log_info("Waiting for browser connection via " + std::string(pyb::str(config.attr("ORVEX_HTTP_SERVER"))));
      // run_session is looked up on the module on every pass, so a replacement set on the module
      // is the one called.
      selected = self.attr("run_session")(robot, teleop, tap, rap, rop, camera_names, selected,
                                          pyb::arg("robot_cfg") = robot_cfg, pyb::arg("teleop_cfg") = teleop_cfg,
                                          pyb::arg("user_id") = user_id);
      py::log_info("Session ended. Waiting for next browser connection...");
    }
  } catch (pyb::error_already_set& e) {
    // KeyboardInterrupt is the normal way out and falls through to the disconnect below; any other
    // Python error disconnects the arms and is rethrown.
    if (!e.matches(PyExc_KeyboardInterrupt)) {
      capture::disconnect_arms(teleop, robot);
      throw;
    }
    py::log_info("Shutting down...");
  } catch (...) {
    // C++ exceptions also disconnect the arms before propagating.
    capture::disconnect_arms(teleop, robot);
    throw;
  }
  capture::disconnect_arms(teleop, robot);
}

}  // namespace

// Stores config, the login function and run_session as module attributes, which run_hosted_serve
// reads back through self.
KORVANE_MODULE(serve_runtime) {
  m.attr("__doc__") = "Serve mode: browser sessions one after another with the arms kept connected.";
  robotlib::load_capture_support();
  m.attr("config") = py::import_module("config");
  m.attr("authenticate_with_browser") = py::import_module("auth").attr("authenticate_with_browser");
  m.attr("run_session") = py::import_module("capture").attr("run_session");

  pyb::module_ self = m;
  m.def(
      "run_hosted_serve",
      [self](pyb::object robot_cfg, pyb::object teleop_cfg, pyb::object selected_cameras) {
        run_hosted_serve(self, robot_cfg, teleop_cfg, selected_cameras);
      },
      "robot_cfg"_a, "teleop_cfg"_a, "selected_cameras"_a = pyb::none(),
      "Connects the arms, logs in once and serves browser sessions one after another until Ctrl-C.");
}
