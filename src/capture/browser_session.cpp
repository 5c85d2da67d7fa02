/*
 * Runs one browser-driven capture session through Python objects. run_session creates the session
 * object and connects within the connect limit. It takes the camera selection from its arguments,
 * or asks the browser for one through run_camera_selection. It then loops over episodes: each
 * starts on a "start" command and is recorded by the module's teleop_loop. While no episode is
 * running, wait_for_command polls every kCommandWait seconds and pushes preview frames between
 * polls. The helpers are reached through attributes of the Python "capture" module, so those
 * attributes decide what actually runs. teleoperate connects the arms around one session and
 * disconnects them afterwards.
 */
#include "capture/browser_session.hpp"

#include <pybind11/stl.h>

#include <chrono>
#include <string>

#include "capture/commands.hpp"
#include "capture/logged_frame.hpp"
#include "common/clock.hpp"
#include "py/errors.hpp"
#include "py/logging.hpp"
#include "py/modules.hpp"
#include "robotlib/robotlib.hpp"

namespace korvane::capture {

namespace {

// The session's connect limit: long enough for an operator to open the page.
constexpr double kConnectTimeout = 600.0;
// The command wait between two previews.
constexpr double kCommandWait = 0.01;

bool contains(pyb::handle container, pyb::handle item) {
  // PySequence_Contains gives -1 with a Python error set when the search itself fails; that error
  // is raised rather than read as "not contained".
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw pyb::error_already_set();
  return r == 1;
}

void check_signals() {
  // Raises the exception a signal handler left pending, such as KeyboardInterrupt from Ctrl-C, so
  // the wait loop can be stopped between two polls.
  if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
}

// A list whose every item is text: what a camera selection must be.
bool is_list_of_text(pyb::handle value) {
  // Only a list or list subclass passes, so a tuple of names is refused; an empty list passes
  // because the loop finds no item that is not text.
  if (!PyList_Check(value.ptr())) return false;
  for (pyb::handle item : pyb::reinterpret_borrow<pyb::list>(value)) {
    if (!PyUnicode_Check(item.ptr())) return false;
  }
  return true;
}

pyb::dict status_data(std::initializer_list<std::pair<const char*, pyb::object>> items) {
  // Keys keep the order given; a repeated key keeps its last value.
  pyb::dict d;
  for (const auto& [k, v] : items) d[k] = v;
  return d;
}

}  // namespace

void log_exception(const char* msg, pyb::error_already_set& err) {
  // getLogger() with no name is the root logger; passing err's type, value and traceback as
  // exc_info logs the traceback of err itself rather than whatever sys.exc_info holds at that
  // moment.
  pyb::object logger = pyb::module_::import("logging").attr("getLogger")();
  logger.attr("error")(msg, pyb::arg("exc_info") = pyb::make_tuple(err.type(), err.value(), err.trace()));
}

pyb::list robot_camera_keys(pyb::handle robot) {
  pyb::list keys;
  // A robot without a cameras attribute gives an empty list, and run_camera_selection then returns
  // an empty selection without asking the browser.
  if (!pyb::hasattr(robot, "cameras")) return keys;
  for (pyb::handle name : robot.attr("cameras")) {
    keys.append(camera_key(name));
  }
  return keys;
}

void disconnect_arms(pyb::handle teleop, pyb::handle robot) {
  teleop.attr("disconnect")();
  robot.attr("disconnect")();
}

pyb::object camera_loop_rate(pyb::handle robot) {
  pyb::list rates;
  // Only fps values that are present and truthy count, so a camera with fps None or 0 is skipped;
  // for fps 30, 15 and None the rates are [30, 15].
  pyb::object cameras = pyb::getattr(robot.attr("config"), "cameras", pyb::none());
  if (!cameras.is_none()) {
    for (pyb::handle name : cameras) {
      pyb::object fps = pyb::getattr(cameras[name], "fps", pyb::none());
      if (!fps.is_none() && PyObject_IsTrue(fps.ptr()) == 1) rates.append(fps);
    }
  }
  if (rates.empty()) {
    throw pyb::value_error(
        "No camera of the robot has a frame rate: the capture takes its rate from the robot's cameras, so at "
        "least one camera with an fps must be configured.");
  }
  pyb::object builtins = pyb::module_::import("builtins");
  pyb::object lowest = builtins.attr("min")(rates);
  // More than one distinct value warns: [30, 15] warns and uses 15, while [30, 30] uses 30
  // silently.
  if (pyb::len(builtins.attr("set")(rates)) > 1) {
    py::log_warning("Cameras have different FPS values: " + std::string(pyb::repr(rates)) + ". Using minimum (" +
                    std::string(pyb::str(lowest)) + ") to avoid dropping frames.");
  }
  py::log_info("Using camera FPS: " + std::string(pyb::str(lowest)));
  return lowest;
}

void stream_preview_frames(pyb::handle robot, pyb::handle robot_observation_processor, pyb::handle session) {
  // Takes a fresh robot observation for each preview, so every preview costs one full read of the
  // robot.
  pyb::object observation = robot_observation_processor(robot.attr("get_observation")());
  pyb::object update_frame = session.attr("update_frame");
  pyb::object items = observation.attr("items")();
  for (pyb::handle item : items) {
    pyb::object key = item[pyb::int_(0)];
    pyb::object value = item[pyb::int_(1)];
    // An image: an array of exactly three dimensions (height, width, channels).
    if (array_ndim(value) != 3) continue;
    update_frame(camera_key(key), value);
  }
}

pyb::object wait_for_command(pyb::handle session, pyb::handle robot, pyb::handle robot_observation_processor,
                             pyb::handle accept) {
  // Imported once per wait; each pass checks signals, blocks at most kCommandWait for a command,
  // and then streams one preview.
  pyb::module_ capture = py::import_module("capture");
  for (;;) {
    check_signals();
    pyb::object cmd = session.attr("wait_for_command")(pyb::arg("timeout") = kCommandWait, pyb::arg("blocking") = true);
    if (!cmd.is_none()) {
      // "end" is returned whatever accept holds, so the browser can quit from any wait; other
      // commands not in accept are logged and dropped.
      if (command_of(cmd) == Command::End || contains(accept, cmd)) return cmd;
      py::log_debug("Command " + std::string(pyb::repr(cmd)) + " ignored while waiting for " +
                    std::string(pyb::repr(accept)));
    }
    // A lost link is reported as the text of the end command, so every caller treats a dropped
    // browser like the user ending the capture.
    if (!pyb::bool_(session.attr("is_connected"))) return pyb::str(to_string(Command::End));
    capture.attr("_stream_preview_frames")(robot, robot_observation_processor, session);
  }
}

pyb::object run_camera_selection(pyb::handle /*cfg*/, pyb::handle session, pyb::handle robot,
                                 pyb::handle robot_observation_processor, pyb::handle camera_names) {
  // No cameras gives an empty selection without sending any status; cfg is not used.
  if (pyb::len(camera_names) == 0) return pyb::list();
  pyb::module_ capture = py::import_module("capture");
  pyb::set accept;
  accept.add(pyb::str(to_string(Command::SelectCameras)));
  pyb::object selection;
  for (;;) {
    // The status is sent again on every retry, with every camera offered and every camera proposed
    // as selected.
    session.attr("send_status")(to_string(Status::CameraSelection),
                                status_data({{"cameras", pyb::reinterpret_borrow<pyb::object>(camera_names)},
                                             {"selected", pyb::reinterpret_borrow<pyb::object>(camera_names)}}));
    py::log_info("Waiting for camera selection from browser...");
    pyb::object cmd = capture.attr("_wait_for_command")(session, robot, robot_observation_processor, accept);
    // _wait_for_command only returns the select command or end, so anything that is not end here
    // means the browser sent a selection.
    if (command_of(cmd) == Command::End) return pyb::none();
    selection = session.attr("get_camera_selection")();
    if (is_list_of_text(selection)) break;
    // The page sent something other than a list of camera keys: ask again
    // rather than record with a selection nobody made.
    py::log_warning("Camera selection from the browser is not a list of camera names; asking again.");
  }
  py::log_info("Cameras selected: " + std::string(pyb::repr(selection)));

  pyb::module_ ports = py::import_module("ports");
  // The choice is written back only when a saved set-up exists; with none, the selection is
  // returned but not stored.
  pyb::object setup = ports.attr("load_capture_setup")();
  if (!setup.is_none()) {
    setup.attr("selected_cameras") = selection;
    ports.attr("save_capture_setup")(setup);
  }
  return selection;
}

pyb::object run_session(const SessionArgs& a) {
  pyb::module_ capture = py::import_module("capture");

  // Raises ValueError before any session object exists when no camera has a frame rate.
  pyb::object fps = camera_loop_rate(a.robot);
  pyb::object robot_type = pyb::hasattr(a.robot, "name") ? a.robot.attr("name") : pyb::str("unknown");
  pyb::object session = py::import_module("session").attr("OrvexSession")(
      pyb::arg("camera_names") = a.camera_names, pyb::arg("repo_id") = "teleoperation",
      pyb::arg("robot_type") = robot_type, pyb::arg("fps") = fps, pyb::arg("user_id") = a.user_id);

  auto close = [&](bool do_export) {
    // Blocking close; do_export chooses whether the recorded episodes are exported.
    session.attr("close")(pyb::arg("export") = do_export, pyb::arg("blocking") = true);
  };

  if (!pyb::bool_(session.attr("connect")(pyb::arg("timeout") = kConnectTimeout, pyb::arg("blocking") = true))) {
    py::log_warning("Connection timeout");
    // Nothing was logged; closing stops the session's loop thread, poller and
    // upload pool, which would otherwise pile up session after session.
    close(false);
    return pyb::none();
  }
  py::log_info("Browser connected");

  pyb::object selected = a.selected_cameras;
  // A missing or empty selection means asking the browser; cfg is built only because
  // _run_camera_selection takes one.
  if (selected.is_none() || pyb::len(selected) == 0) {
    pyb::object cfg = capture.attr("TeleoperateConfig")(
        pyb::arg("teleop") = a.teleop_cfg, pyb::arg("robot") = a.robot_cfg, pyb::arg("selected_cameras") = pyb::list());
    selected =
        capture.attr("_run_camera_selection")(cfg, session, a.robot, a.robot_observation_processor, a.camera_names);
    if (selected.is_none()) {
      // Ending during camera selection closes with the session's default close arguments, not
      // through the close lambda.
      session.attr("close")();
      return pyb::none();
    }
  }

  bool closed = false;
  // The closed flag keeps close to a single call even if a handler path reaches it after another
  // path already closed.
  auto close_once = [&](bool do_export) {
    if (closed) return;
    closed = true;
    close(do_export);
  };

  try {
    pyb::set accept_start;
    accept_start.add(pyb::str(to_string(Command::Start)));
    long episode = 0;
    for (;;) {
      // Waiting shows the number of the next episode: 1 before the first, 2 after one has run.
      session.attr("send_status")(to_string(Status::Waiting), status_data({{"episode", pyb::int_(episode + 1)}}));
      pyb::object cmd =
          capture.attr("_wait_for_command")(session, a.robot, a.robot_observation_processor, accept_start);
      if (command_of(cmd) == Command::End) break;

      episode += 1;
      const SteadyClock::time_point episode_start = SteadyClock::now();
      session.attr("send_status")(to_string(Status::Recording), status_data({{"episode", pyb::int_(episode)}}));
      // Snapshot taken before recording; a larger episode_index afterwards is the server's
      // confirmation that this episode ended.
      const long long index_before = session.attr("episode_index").cast<long long>();

      // The reason is "end", "end_episode" or "duration".
      pyb::object reason = capture.attr("teleop_loop")(
          pyb::arg("teleop") = a.teleop, pyb::arg("robot") = a.robot, pyb::arg("fps") = fps,
          pyb::arg("duration") = a.duration, pyb::arg("teleop_action_processor") = a.teleop_action_processor,
          pyb::arg("robot_action_processor") = a.robot_action_processor,
          pyb::arg("robot_observation_processor") = a.robot_observation_processor, pyb::arg("session") = session,
          pyb::arg("selected_cameras") = selected);

      if (command_of(reason) == Command::End) {
        // On "end" in mid-episode, the partial episode is closed through _end_episode only if it
        // logged at least one frame. Its timestamp is seconds since the episode started, for
        // example 12.4. The loop then exits and the session closes with export.
        if (session.attr("episode_frame_count").cast<long long>() > 0) {
          const double since = std::chrono::duration<double>(SteadyClock::now() - episode_start).count();
          capture.attr("_end_episode")(a.robot, a.teleop, a.robot_observation_processor, a.teleop_action_processor,
                                       session, selected, pyb::arg("timestamp") = since);
        }
        break;
      }
      // The episode counts as saved only once the server confirmed its end.
      const bool completed = session.attr("episode_index").cast<long long>() > index_before;
      if (!completed) {
        py::log_error("The end of episode " + std::to_string(episode) +
                      " was not confirmed by the server; the episode may not be saved.");
      }
      session.attr("send_status")(to_string(Status::Idle),
                                  status_data({{"episode", pyb::int_(episode)}, {"completed", pyb::bool_(completed)}}));
    }
  } catch (...) {
    // KeyboardInterrupt and errors outside Exception, such as SystemExit, close without export and
    // propagate. An ordinary Exception is logged, the session closes without export, and the
    // selection is still returned.
    pyb::error_already_set err = py::error_in_flight();
    if (err.matches(PyExc_KeyboardInterrupt)) {
      py::log_info("KeyboardInterrupt - exiting without export");
      close_once(false);
      throw err;
    }
    if (!err.matches(PyExc_Exception)) {  // SystemExit and the like pass on
      close_once(false);
      throw err;
    }
    log_exception("Session error", err);
    close_once(false);
    return selected;
  }
  // Reached when the browser ends the capture or the link drops: this is the only path that closes
  // with export.
  close_once(true);
  return selected;
}

void teleoperate(pyb::handle cfg) {
  robotlib::init_logging();
  // The configuration is logged through dataclasses.asdict, so cfg must be a dataclass instance.
  pyb::object asdict = pyb::module_::import("dataclasses").attr("asdict");
  pyb::object pformat = pyb::module_::import("pprint").attr("pformat");
  py::log_info(pyb::str(pformat(asdict(cfg), pyb::arg("width") = 80, pyb::arg("sort_dicts") = true)));

  pyb::object teleop = robotlib::make_teleoperator_from_config(cfg.attr("teleop"));
  pyb::object robot = robotlib::make_robot_from_config(cfg.attr("robot"));
  pyb::object processors = robotlib::make_default_processors_tuple();
  // The default processors come as (teleop action, robot action, robot observation), the order
  // run_session takes them.
  pyb::object tap = processors[pyb::int_(0)], rap = processors[pyb::int_(1)], rop = processors[pyb::int_(2)];
  teleop.attr("connect")();
  robot.attr("connect")();

  try {
    pyb::list camera_names = robot_camera_keys(robot);
    // Called through the Python module with the config's saved selection and teleop_time_s as the
    // duration; the returned selection is discarded.
    py::import_module("capture").attr("run_session")(
        robot, teleop, tap, rap, rop, camera_names, cfg.attr("selected_cameras"),
        pyb::arg("robot_cfg") = cfg.attr("robot"), pyb::arg("teleop_cfg") = cfg.attr("teleop"),
        pyb::arg("duration") = cfg.attr("teleop_time_s"));
  } catch (pyb::error_already_set& e) {
    // KeyboardInterrupt is logged and swallowed, and the arms are then disconnected once below.
    // Every other error disconnects the arms and is rethrown.
    if (!e.matches(PyExc_KeyboardInterrupt)) {
      disconnect_arms(teleop, robot);
      throw;
    }
    py::log_info("Shutting down...");
  } catch (...) {
    disconnect_arms(teleop, robot);
    throw;
  }
  disconnect_arms(teleop, robot);
}

}  // namespace korvane::capture
