// korvane.session: the bindings of OrvexSession (session/session.hpp) and the
// read-only views of its private loop and thread.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "common/loop_thread.hpp"
#include "py/modules.hpp"
#include "py/runtime.hpp"
#include "session/session.hpp"

namespace pyb = pybind11;

namespace korvane::session {

namespace {

// Read-only views of the loop and its thread, for `_loop` and `_thread`.
struct LoopView {
  // Shares ownership of the session's LoopThread, so a view fetched earlier stays usable after
  // cleanup_thread resets the session's loop_. Its is_running then reports False once the thread
  // has stopped, instead of pointing at a freed loop.
  std::shared_ptr<LoopThread> loop;
};
// A separate type holding the same pointer as LoopView, so `_loop` and `_thread` are distinct
// Python types with their own methods. Each read creates a new view object, so equality and
// hashing go by the LoopThread's address rather than by object identity.
struct ThreadView {
  // The same LoopThread as LoopView's. is_alive and is_running both read its stopped state with a
  // zero wait, so the two views always agree.
  std::shared_ptr<LoopThread> loop;
};

}  // namespace

}  // namespace korvane::session

using korvane::session::Session;

// The constructor later looks up classes in both modules and casts their objects to Streamer and
// GrpcClient; importing them here loads both before any session can be made.
KORVANE_MODULE(session) {
  using namespace korvane::session;
  // The upload client first, then the live link (which loads the login).
  korvane::py::import_module("grpc_client");
  korvane::py::import_module("webrtc_streamer");
  m.attr("__doc__") = "The recording session: the live link and the upload client behind one object.";
  // run_close_blocking reads this attribute back from the module at each blocking close, so
  // assigning a new value from Python changes later closes; kCloseLimit only sets the starting
  // value. The limit restarts at every delivered frame and every phase change. With 60, a flush
  // that delivers one frame every 10 s never times out, while one that stalls for 60 s raises
  // TimeoutError.
  m.attr("_CLOSE_TIMEOUT") = kCloseLimit;

  // Views of the private loop and its thread; two views of the same loop compare equal.
  pyb::class_<LoopView>(m, "_EventLoop")
      .def("is_running", [](const LoopView& v) { return !v.loop->wait_stopped(std::chrono::seconds(0)); })
      .def("__eq__", [](const LoopView& a, const LoopView& b) { return a.loop == b.loop; })
      .def("__hash__", [](const LoopView& v) { return std::hash<const void*>()(v.loop.get()); });
  // Modelled on a Python thread object: daemon is fixed at True, and is_alive stays true until the
  // loop thread has stopped.
  pyb::class_<ThreadView>(m, "_LoopThread")
      .def("is_alive", [](const ThreadView& v) { return !v.loop->wait_stopped(std::chrono::seconds(0)); })
      .def_property_readonly("daemon", [](const ThreadView&) { return true; })
      .def("__eq__", [](const ThreadView& a, const ThreadView& b) { return a.loop == b.loop; })
      .def("__hash__", [](const ThreadView& v) { return std::hash<const void*>()(v.loop.get()); });

  // The shared_ptr holder is required because Session derives from enable_shared_from_this:
  // connect, the connect coroutines and close call shared_from_this, which needs the object to be
  // owned by a shared_ptr. Coroutines holding that pointer keep the session alive after Python
  // drops its last reference.
  pyb::class_<Session, std::shared_ptr<Session>>(
      m, "OrvexSession",
      R"doc(A recording session: the live link to the operator's page and the upload of recorded frames.

The link's network work runs on a private event-loop thread, so the blocking forms need no event
loop of the caller's; the awaitable forms (blocking=False) are awaited on the caller's own loop.)doc")
      .def(pyb::init<std::vector<std::string>, pyb::object, pyb::object, pyb::object, pyb::object, pyb::object>(),
           pyb::arg("camera_names"), pyb::arg("repo_id") = "dataset", pyb::arg("robot_type") = "unknown",
           pyb::arg("fps") = 30, pyb::arg("server_url") = pyb::none(), pyb::arg("user_id") = pyb::none(),
           R"doc(Creates the session and its upload client; nothing connects yet.

Args:
    camera_names: The camera keys ("observation.images.cam_<name>"), one live video track each.
    repo_id: The repository id the frames are recorded under; an empty one leaves it to the page.
    robot_type: The robot type, sent with the episodes' last frames and the dataset export.
    fps: The frame rate, sent with the episodes' last frames and the dataset export.
    server_url: The base URL of the hosted service; None or "" takes korvane.config.ORVEX_HTTP_SERVER.
    user_id: The user to record for; None runs the browser login here (authenticate_with_browser).

Raises:
    OSError: The browser login could not open its callback port.
    RuntimeError: This process was forked from one that had already made an upload client; make
        the client in the child, after the fork (none in the parent before it), or start the child
        with the "spawn" or "forkserver" start method of multiprocessing.)doc")
      .def("_ensure_loop", &Session::ensure_loop)
      .def("_cleanup_thread", &Session::cleanup_thread)
      .def("connect", &Session::connect, pyb::arg("timeout") = 15.0, pyb::arg("blocking") = true,
           R"doc(Opens the live link to the operator's page.

Args:
    timeout: How long to wait, in seconds, for the page to connect once the offer is sent.
    blocking: False returns an awaitable for the caller's event loop instead.

Returns:
    True when the link and its control channel are open (the page is told "waiting"), False when
    they did not open within timeout; with blocking=False, an awaitable of that.

Raises:
    TimeoutError: The signalling service did not take the offer in time, or the blocking form
        took more than timeout + 5 seconds.
    RuntimeError: The service refused the offer, the link was closed while waiting for the page's
        answer, or the live video plug-in (GStreamer) cannot be loaded.
    ValueError: The page's answer is not a usable description.)doc")
      .def("wait_for_command", &Session::wait_for_command, pyb::arg("timeout") = 1.0, pyb::arg("blocking") = true,
           R"doc(Takes the next command from the operator's page.

Args:
    timeout: How long to wait, in seconds.
    blocking: False returns an awaitable for the caller's event loop instead.

Returns:
    The command's text ("start", "end_episode", "retry_episode", "end", ...), or None when none
    came within timeout; with blocking=False, an awaitable of that.

Raises:
    TimeoutError: The session's loop thread did not keep up (blocking form); a command taken
        meanwhile stays queued for the next wait.)doc")
      .def("close", &Session::close, pyb::arg("export") = true, pyb::arg("blocking") = true, R"doc(Ends the session.

Every logged frame is delivered (or has failed) before the upload client stops; then, with
export=True and frames recorded, the dataset export is requested (once per session); last the live
link is closed. A blocking close that waits a while for the recording server says how many frames
it waits for; Ctrl-C then leaves them, each reported as not sent (the one being sent as possibly
delivered), requests no export, and raises KeyboardInterrupt. A close whose awaiting task is
cancelled before its frames are delivered (Ctrl-C under asyncio.run cancels it) requests no export
either; it still delivers the frames and closes the link. Either way a warning says that the
export was skipped.

Args:
    export: Whether to request the dataset export.
    blocking: False returns an awaitable for the caller's event loop instead.

Returns:
    None; with blocking=False, an awaitable of None.

Raises:
    TimeoutError: The blocking close made no progress for korvane.session._CLOSE_TIMEOUT seconds.
    KeyboardInterrupt: Ctrl-C while the blocking close waited (no export is requested).)doc")
      .def("update_frame", &Session::update_frame, pyb::arg("camera_key"), pyb::arg("frame"),
           R"doc(Hands the newest image of a camera to its live video track; the image is held by reference.

Args:
    camera_key: The camera key of the track; a key without a track is ignored.
    frame: The image, H x W x 3 unsigned 8-bit RGB (a numpy array or any buffer).

Raises:
    ValueError: The image is not H x W x 3 unsigned 8-bit.)doc")
      .def("log_frame", &Session::log_frame, pyb::arg("observation"), pyb::arg("action"),
           pyb::arg("episode_end") = false,
           R"doc(Queues one frame for upload in the current episode and returns at once.

Args:
    observation: The logged frame: "timestamp", "state" and the camera keys' images (by reference).
    action: The action values, a list of numbers.
    episode_end: Whether this is the episode's last frame (it carries the frame rate and robot type).

Raises:
    RuntimeError: The session is closed (its upload client is shut down), or was made by the
        process this one was forked from (make the session in the child, after the fork).)doc")
      .def("end_episode", &Session::end_episode, R"doc(Ends the current episode once its frames are delivered.

Returns:
    True when the service accepted the end (the episode index moves on); False when it did not,
    after the failure was printed.)doc")
      .def("reset_episode", &Session::reset_episode,
           R"doc(Discards the current episode's frames on the service, to record the episode again.

Returns:
    True when the service accepted the reset; False when it did not, after the failure was printed.)doc")
      .def("send_status", &Session::send_status, pyb::arg("status"), pyb::arg("data") = pyb::none(),
           R"doc(Sends a status message to the operator's page; dropped while the link is not open.

Args:
    status: The status ("waiting", "recording", "idle", ...).
    data: More members of the message, or None.)doc")
      .def(
          "get_camera_selection", [](const Session& s) { return s.streamer_object().attr("selected_cameras"); },
          R"doc(The cameras the operator selected on the page.

Returns:
    The selection as the page sent it (a list of camera keys), or None.)doc")
      .def_property_readonly(
          "user_id", [](const Session& s) { return s.streamer_object().attr("user_id"); },
          "The user id of the session.")
      .def_property_readonly(
          "is_connected", [](const Session& s) { return s.streamer()->is_connected(); },
          "Whether the live link and its control channel are open.")
      .def_property_readonly(
          "dataset_name", [](const Session& s) { return s.streamer_object().attr("dataset_name"); },
          "The dataset name the operator gave on the page, or None.")
      .def_property_readonly(
          "repo_id", [](const Session& s) { return s.streamer_object().attr("repo_id"); },
          "The repository id the operator gave on the page, or None.")
      .def_property_readonly("episode_index", &Session::episode_index, "The index of the current episode, from 0.")
      .def_property_readonly("episode_frame_count", &Session::episode_frame_count,
                             "Frames logged in the current episode.")
      .def_property_readonly("total_frame_count", &Session::total_frame_count, "Frames logged in the session.")
      .def_property_readonly("_server_url", &Session::server_url)
      .def_property_readonly("_camera_names", &Session::camera_names)
      .def_property_readonly("_repo_id", &Session::repo_id_field)
      .def_property_readonly("_robot_type", &Session::robot_type)
      .def_property_readonly("_fps", &Session::fps)
      .def_property_readonly("_loop",
                             [](const Session& s) -> pyb::object {
                               // None until a blocking connect, blocking wait_for_command or
                               // blocking close calls ensure_loop, and None again after
                               // cleanup_thread, which ends every blocking close. The awaitable
                               // forms run on the shared loop and never create this one.
                               if (!s.loop()) return pyb::none();
                               // The view copies the shared pointer, so it keeps reporting on this
                               // loop even if the session later clears it.
                               return pyb::cast(LoopView{s.loop()});
                             })
      .def_property_readonly("_thread",
                             [](const Session& s) -> pyb::object {
                               // Same None condition as `_loop`: both read loop_, so the two
                               // properties are None or set together.
                               if (!s.loop()) return pyb::none();
                               // Wraps the same LoopThread as the `_loop` view. A ThreadView never
                               // compares equal to a LoopView, because each __eq__ is bound to its
                               // own type.
                               return pyb::cast(ThreadView{s.loop()});
                             })
      .def_property_readonly("_streamer", &Session::streamer_object)
      .def_property_readonly("_grpc", &Session::grpc_object)
      .def_property_readonly("_episode_index", &Session::episode_index)
      .def_property_readonly("_episode_frame_count", &Session::episode_frame_count)
      .def_property_readonly("_total_frame_count", &Session::total_frame_count);
}
