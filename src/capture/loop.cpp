/*
 * Runs one teleoperation episode at a fixed rate. Each pass of teleop_loop polls the session for a
 * command, captures a frame through the capture module's _capture_frame, turns the processed
 * teleoperator action into a robot action and sends it, hands image entries and the frame to the
 * session, then busy-waits out the rest of the period. end_episode records one last frame flagged
 * episode_end and then asks the session to close the episode. Frame timestamps are seconds since
 * the episode clock started, and that clock restarts only on a successful retry.
 */
#include "capture/loop.hpp"

#include <chrono>

#include "capture/commands.hpp"
#include "capture/logged_frame.hpp"
#include "common/clock.hpp"
#include "py/logging.hpp"
#include "py/modules.hpp"
#include "robotlib/robotlib.hpp"

namespace korvane::capture {

namespace {

// Elapsed steady-clock time as fractional seconds, e.g. 1.5 for one and a half seconds.
double seconds_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// The values of a map, in key order, as a list.
pyb::list action_values(pyb::handle action) { return pyb::list(action.attr("values")()); }

}  // namespace

// The session is checked first, so a None session raises ValueError before any frame is captured.
void end_episode(pyb::handle robot, pyb::handle teleop, pyb::handle robot_observation_processor,
                 pyb::handle teleop_action_processor, pyb::handle session, pyb::handle selected_cameras,
                 double timestamp) {
  if (session.is_none()) throw pyb::value_error("the episode-end step needs a session");
  // Through the module, so that a replaced _capture_frame is the one used.
  pyb::module_ capture = py::import_module("capture");
  pyb::object result = capture.attr("_capture_frame")(robot, teleop, robot_observation_processor,
                                                      teleop_action_processor, selected_cameras, timestamp);
  // The capture result is (frame, raw observation, processed action); only items 0 and 2 are
  // needed here.
  pyb::object frame = result[pyb::int_(0)];
  pyb::object action = result[pyb::int_(2)];
  // Logs the closing frame with episode_end=True before end_episode is called, so the session
  // holds the frame before the episode is closed.
  session.attr("log_frame")(frame, action_values(action), pyb::arg("episode_end") = true);
  session.attr("end_episode")();
}

std::string teleop_loop(const LoopArgs& a) {
  // Written as a negation so that NaN is rejected along with zero and negative values; fps 30
  // gives a period of about 0.0333 s.
  if (!(a.fps > 0)) throw pyb::value_error("fps must be a positive number");
  const double period = 1.0 / a.fps;
  const bool has_session = !a.session.is_none();
  pyb::module_ capture = py::import_module("capture");
  // Both functions are fetched once, so a replacement made on the module after the loop starts is
  // not used by this loop.
  pyb::object capture_frame = capture.attr("_capture_frame");
  pyb::object end_episode_fn = capture.attr("_end_episode");
  pyb::str recording(to_string(Status::Recording));

  auto close_episode = [&](double timestamp) {
    end_episode_fn(a.robot, a.teleop, a.robot_observation_processor, a.teleop_action_processor, a.session,
                   a.selected_cameras, pyb::arg("timestamp") = timestamp);
  };

  SteadyClock::time_point start = SteadyClock::now();
  for (;;) {
    // The loop never returns to the interpreter, so pending signals are checked here to let Ctrl-C
    // raise KeyboardInterrupt.
    if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
    const SteadyClock::time_point loop_start = SteadyClock::now();

    if (has_session) {
      // Waits at most 1 ms for a command, so polling takes little of each period; None means no
      // command arrived.
      pyb::object cmd = a.session.attr("wait_for_command")(pyb::arg("timeout") = 0.001);
      const Command command = command_of(cmd);
      // Stop requests and a lost browser both return "end" without recording a closing frame.
      if (command == Command::End) {
        py::log_info("Stop recording requested");
        return to_string(Command::End);
      }
      if (!pyb::bool_(a.session.attr("is_connected"))) {
        py::log_info("Browser disconnected");
        return to_string(Command::End);
      }
      if (command == Command::EndEpisode) {
        close_episode(seconds_since(start));
        py::log_info("Episode ended.");
        return to_string(Command::EndEpisode);
      }
      if (command == Command::RetryEpisode) {
        pyb::object reset = a.session.attr("reset_episode")();
        if (pyb::bool_(reset)) {
          pyb::dict data;
          data["retried"] = true;
          a.session.attr("send_status")(recording, data);
          start = SteadyClock::now();
          py::log_info("Episode reset. Recording restarted.");
        } else {
          // The server still holds the episode: recording goes on in it, and
          // its clock keeps running so that its timestamps stay in order.
          py::log_error("Episode reset failed; recording goes on in the same episode.");
          pyb::dict data;
          data["retried"] = false;
          a.session.attr("send_status")(recording, data);
        }
        // Skips capture on this pass; the next pass captures against the restarted or kept clock.
        continue;
      }
      if (!cmd.is_none()) py::log_debug("Command " + std::string(pyb::repr(cmd)) + " ignored while recording");
    }

    pyb::object result = capture_frame(a.robot, a.teleop, a.robot_observation_processor, a.teleop_action_processor,
                                       a.selected_cameras, seconds_since(start));
    pyb::object frame = result[pyb::int_(0)];
    pyb::object raw_observation = result[pyb::int_(1)];
    pyb::object action = result[pyb::int_(2)];

    // The robot action processor takes one tuple of (processed action, raw observation).
    pyb::object robot_action = a.robot_action_processor(pyb::make_tuple(action, raw_observation));
    a.robot.attr("send_action")(robot_action);

    if (has_session) {
      pyb::object update_frame = a.session.attr("update_frame");
      // Only image entries go to update_frame; the whole frame still goes to log_frame.
      for (pyb::handle key : frame) {
        if (is_image_key(key)) update_frame(key, frame[key]);
      }
      a.session.attr("log_frame")(frame, action_values(action));
    }

    // Waits out the rest of the period: at fps 30 with a 0.010 s pass, about 0.0233 s.
    robotlib::busy_wait(period - seconds_since(loop_start));

    // Checked after the wait, so the frame that crosses the duration is still sent; with a
    // session, one more closing frame is then recorded.
    if (a.duration && seconds_since(start) >= *a.duration) {
      if (has_session) close_episode(seconds_since(start));
      return "duration";
    }
  }
}

}  // namespace korvane::capture
