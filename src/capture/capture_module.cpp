// korvane.capture: the capture settings record, the logged frame, the
// teleoperation loop, the browser session and the capture entry. Loading it
// loads the robot library.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>

#include "capture/browser_session.hpp"
#include "capture/logged_frame.hpp"
#include "capture/loop.hpp"
#include "py/modules.hpp"
#include "py/records.hpp"
#include "robotlib/robotlib.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;

KORVANE_MODULE(capture) {
  using namespace korvane;
  m.attr("__doc__") =
      "Teleoperation capture: the capture settings, the logged frame, the teleoperation loop, the browser "
      "session and the capture entry.";

  // Imported before the record is built, because the webrtc_server_url default is read from it at
  // load time.
  pyb::module_ config = py::import_module("config");
  // The robot library's capture support is loaded during module initialisation, before any
  // function below is defined.
  robotlib::load_capture_support();

  // teleop and robot are required; the rest have defaults. teleoperate reads teleop, robot,
  // selected_cameras and teleop_time_s from this record.
  py::make_record(m, "TeleoperateConfig",
                  {
                      py::required("teleop", "typing.Any"),
                      py::required("robot", "typing.Any"),
                      py::with_default("teleop_time_s", "float | None", pyb::none()),
                      py::with_default("use_webrtc", "bool", pyb::bool_(true)),
                      // Fixed when this module is loaded.
                      py::with_default("webrtc_server_url", "str", config.attr("ORVEX_HTTP_SERVER")),
                      py::with_default("repo_id", "str", pyb::str("teleoperation")),
                      py::empty_list("selected_cameras", "list[str]"),
                  })
      .attr("__doc__") = "The arms, the time limit and the live-link settings of one teleoperation run.";

  // Bound directly, so the dict returned is handed to Python as it is.
  m.def("build_observation_for_logging", &capture::build_observation_for_logging, "obs_transition"_a,
        "The processed observation as a logged frame without timestamp: images under their camera keys, "
        "then \"state\".");

  // Image entries are kept only when their key is in selected_cameras; entries without the image
  // prefix are always kept.
  m.def("filter_cameras", &capture::filter_cameras, "obs"_a, "selected_cameras"_a,
        "The frame without the image entries of cameras that are not selected.");

  m.def(
      "_capture_frame",
      [](pyb::object robot, pyb::object teleop, pyb::object robot_observation_processor,
         pyb::object teleop_action_processor, pyb::object selected_cameras, double timestamp) {
        // timestamp is a double parameter, so pybind11 rejects None or text for it with a
        // TypeError before the step runs.
        return capture::capture_frame(robot, teleop, robot_observation_processor, teleop_action_processor,
                                      selected_cameras, timestamp);
      },
      "robot"_a, "teleop"_a, "robot_observation_processor"_a, "teleop_action_processor"_a, "selected_cameras"_a,
      "timestamp"_a, "One capture step: (frame, raw observation, processed teleoperator action).");

  m.def(
      "_end_episode",
      [](pyb::object robot, pyb::object teleop, pyb::object robot_observation_processor,
         pyb::object teleop_action_processor, pyb::object session, pyb::object selected_cameras, double timestamp) {
        // run_session passes the seconds since the episode start as the timestamp keyword.
        capture::end_episode(robot, teleop, robot_observation_processor, teleop_action_processor, session,
                             selected_cameras, timestamp);
      },
      "robot"_a, "teleop"_a, "robot_observation_processor"_a, "teleop_action_processor"_a, "session"_a,
      "selected_cameras"_a, "timestamp"_a, "Logs the episode-end frame and closes the episode.");

  m.def(
      "teleop_loop",
      [](pyb::object teleop, pyb::object robot, double fps, pyb::object teleop_action_processor,
         pyb::object robot_action_processor, pyb::object robot_observation_processor, pyb::object selected_cameras,
         std::optional<double> duration, pyb::object session) {
        // Aggregate initialisation is positional, so this order must match the field order of
        // LoopArgs. duration None becomes an empty optional, meaning no time limit is passed on.
        capture::LoopArgs args{teleop,
                               robot,
                               fps,
                               teleop_action_processor,
                               robot_action_processor,
                               robot_observation_processor,
                               selected_cameras,
                               duration,
                               session};
        // session defaults to None, so the loop can be called without a browser link.
        return capture::teleop_loop(args);
      },
      "teleop"_a, "robot"_a, "fps"_a, "teleop_action_processor"_a, "robot_action_processor"_a,
      "robot_observation_processor"_a, "selected_cameras"_a, "duration"_a = pyb::none(), "session"_a = pyb::none(),
      "Records one episode at fps steps per second; returns \"end\", \"end_episode\" or \"duration\".");
  // browser_session.cpp looks these underscored names up on the module, so they must keep these
  // exact names and keyword names.
  m.def("_stream_preview_frames", &capture::stream_preview_frames, "robot"_a, "robot_observation_processor"_a,
        "session"_a, "Pushes one preview image of every camera to the live link.");

  // accept may be any container PySequence_Contains can search; run_session and
  // run_camera_selection pass sets.
  m.def("_wait_for_command", &capture::wait_for_command, "session"_a, "robot"_a, "robot_observation_processor"_a,
        "accept"_a,
        "Waits for a command in accept (or \"end\"), streaming previews meanwhile; \"end\" once the link is down.");

  // cfg is accepted but not read.
  m.def("_run_camera_selection", &capture::run_camera_selection, "cfg"_a, "session"_a, "robot"_a,
        "robot_observation_processor"_a, "camera_names"_a,
        "Asks the browser for the cameras to record and stores the choice in the saved set-up; None when the "
        "browser ended the capture instead.");

  // robot_cfg and teleop_cfg default to None; they are only used to build the TeleoperateConfig
  // that is passed to camera selection.
  m.def(
      "run_session",
      [](pyb::object robot, pyb::object teleop, pyb::object teleop_action_processor, pyb::object robot_action_processor,
         pyb::object robot_observation_processor, pyb::object camera_names, pyb::object selected_cameras,
         pyb::object robot_cfg, pyb::object teleop_cfg, std::optional<double> duration, pyb::object user_id) {
        // Positional again: the order must match the fields of SessionArgs, from robot to user_id.
        capture::SessionArgs args{robot,
                                  teleop,
                                  teleop_action_processor,
                                  robot_action_processor,
                                  robot_observation_processor,
                                  camera_names,
                                  selected_cameras,
                                  robot_cfg,
                                  teleop_cfg,
                                  duration,
                                  user_id};
        // A user_id of None leaves the login to the session object.
        return capture::run_session(args);
      },
      "robot"_a, "teleop"_a, "teleop_action_processor"_a, "robot_action_processor"_a, "robot_observation_processor"_a,
      "camera_names"_a, "selected_cameras"_a, "robot_cfg"_a = pyb::none(), "teleop_cfg"_a = pyb::none(),
      "duration"_a = pyb::none(), "user_id"_a = pyb::none(),
      "One browser-driven capture; returns the camera selection, or None when the browser did not connect or "
      "ended the capture while choosing cameras.");

  // cfg must offer teleop, robot, selected_cameras and teleop_time_s attributes, and be a
  // dataclass for the logged dump.
  m.def("teleoperate", &capture::teleoperate, "cfg"_a,
        "Connects the arms of a TeleoperateConfig, runs one browser session and disconnects them.");
}
