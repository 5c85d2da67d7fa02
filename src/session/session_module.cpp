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
  std::shared_ptr<LoopThread> loop;
};
struct ThreadView {
  std::shared_ptr<LoopThread> loop;
};

}  // namespace

}  // namespace korvane::session

using korvane::session::Session;

KORVANE_MODULE(session) {
  using namespace korvane::session;
  // The upload client first, then the live link (which loads the login).
  korvane::py::import_module("grpc_client");
  korvane::py::import_module("webrtc_streamer");
  m.attr("__doc__") = "The recording session: the live link and the upload client behind one object.";
  m.attr("_CLOSE_TIMEOUT") = kCloseLimit;

  // Views of the private loop and its thread; two views of the same loop compare equal.
  pyb::class_<LoopView>(m, "_EventLoop")
      .def("is_running", [](const LoopView& v) { return !v.loop->wait_stopped(std::chrono::seconds(0)); })
      .def("__eq__", [](const LoopView& a, const LoopView& b) { return a.loop == b.loop; })
      .def("__hash__", [](const LoopView& v) { return std::hash<const void*>()(v.loop.get()); });
  pyb::class_<ThreadView>(m, "_LoopThread")
      .def("is_alive", [](const ThreadView& v) { return !v.loop->wait_stopped(std::chrono::seconds(0)); })
      .def_property_readonly("daemon", [](const ThreadView&) { return true; })
      .def("__eq__", [](const ThreadView& a, const ThreadView& b) { return a.loop == b.loop; })
      .def("__hash__", [](const ThreadView& v) { return std::hash<const void*>()(v.loop.get()); });

  pyb::class_<Session, std::shared_ptr<Session>>(m, "OrvexSession", "A recording session: the live WebRTC link to the operator's page and the upload of recorded frames, behind one object.")
      .def(pyb::init<std::vector<std::string>, pyb::object, pyb::object, pyb::object, pyb::object, pyb::object>(),
           pyb::arg("camera_names"), pyb::arg("repo_id") = "dataset", pyb::arg("robot_type") = "unknown",
           pyb::arg("fps") = 30, pyb::arg("server_url") = pyb::none(), pyb::arg("user_id") = pyb::none(), "Creates the session; nothing connects yet. Without a user_id, connect() runs the browser login.")
      .def("_ensure_loop", &Session::ensure_loop)
      .def("_cleanup_thread", &Session::cleanup_thread)
      .def("connect", &Session::connect, pyb::arg("timeout") = 15.0, pyb::arg("blocking") = true, "Logs in if needed and opens the live link to the operator's page. With blocking=False, returns an awaitable.")
      .def("wait_for_command", &Session::wait_for_command, pyb::arg("timeout") = 1.0, pyb::arg("blocking") = true, "The next command from the operator's page, or None when none came within timeout seconds. With blocking=False, returns an awaitable.")
      .def("close", &Session::close, pyb::arg("export") = true, pyb::arg("blocking") = true, "Ends the session: the live link is closed and, with export=True and frames recorded, the dataset export is requested. With blocking=False, returns an awaitable.")
      .def("update_frame", &Session::update_frame, pyb::arg("camera_key"), pyb::arg("frame"), "Hands the newest image of a camera (H x W x 3 uint8) to its live video track; the image is held by reference.")
      .def("log_frame", &Session::log_frame, pyb::arg("observation"), pyb::arg("action"),
           pyb::arg("episode_end") = false, "Queues one frame (observation and action) for upload in the current episode.")
      .def("end_episode", &Session::end_episode, "Ends the current episode once its frames are uploaded; True when the server accepted it.")
      .def("reset_episode", &Session::reset_episode, "Discards the current episode's frames on the server and starts it again; True when the server accepted it.")
      .def("send_status", &Session::send_status, pyb::arg("status"), pyb::arg("data") = pyb::none(), "Sends a status message, with optional data, to the operator's page; dropped while the link is not open.")
      .def("get_camera_selection", [](const Session& s) { return s.streamer_object().attr("selected_cameras"); }, "The cameras the operator selected on the page, or None.")
      .def_property_readonly("user_id", [](const Session& s) { return s.streamer_object().attr("user_id"); }, "The user id of the session.")
      .def_property_readonly("is_connected", [](const Session& s) { return s.streamer()->is_connected(); }, "Whether the live link and its control channel are open.")
      .def_property_readonly("dataset_name", [](const Session& s) { return s.streamer_object().attr("dataset_name"); }, "The dataset name the operator gave on the page, or None.")
      .def_property_readonly("repo_id", [](const Session& s) { return s.streamer_object().attr("repo_id"); }, "The repository id the operator gave on the page, or None.")
      .def_property_readonly("episode_index", &Session::episode_index, "The index of the current episode, from 0.")
      .def_property_readonly("episode_frame_count", &Session::episode_frame_count, "Frames logged in the current episode.")
      .def_property_readonly("total_frame_count", &Session::total_frame_count, "Frames logged in the session.")
      .def_property_readonly("_server_url", &Session::server_url)
      .def_property_readonly("_camera_names", &Session::camera_names)
      .def_property_readonly("_repo_id", &Session::repo_id_field)
      .def_property_readonly("_robot_type", &Session::robot_type)
      .def_property_readonly("_fps", &Session::fps)
      .def_property_readonly("_loop",
                             [](const Session& s) -> pyb::object {
                               if (!s.loop()) return pyb::none();
                               return pyb::cast(LoopView{s.loop()});
                             })
      .def_property_readonly("_thread",
                             [](const Session& s) -> pyb::object {
                               if (!s.loop()) return pyb::none();
                               return pyb::cast(ThreadView{s.loop()});
                             })
      .def_property_readonly("_streamer", &Session::streamer_object)
      .def_property_readonly("_grpc", &Session::grpc_object)
      .def_property_readonly("_episode_index", &Session::episode_index)
      .def_property_readonly("_episode_frame_count", &Session::episode_frame_count)
      .def_property_readonly("_total_frame_count", &Session::total_frame_count);
}

