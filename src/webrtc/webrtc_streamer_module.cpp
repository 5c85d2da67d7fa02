// korvane.webrtc_streamer: the live link to the operator's capture page.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <asio.hpp>

#include "common/log.hpp"
#include "py/awaitable.hpp"
#include "py/bridge.hpp"
#include "py/errors.hpp"
#include "py/image.hpp"
#include "py/json.hpp"
#include "py/logging.hpp"
#include "py/modules.hpp"
#include "py/runtime.hpp"
#include "webrtc/py_frame.hpp"
#include "webrtc/webrtc_streamer.hpp"

namespace pyb = pybind11;
using namespace korvane;
using namespace korvane::webrtc;
using korvane::py::json_to_py;
using korvane::py::py_to_json;

namespace {

// The configuration of each peer connection: the TURN credentials read from
// korvane.config when the connection is made, and the stand-in for ICE
// consent freshness (3 missed checks at 2 seconds).
PeerConnectionConfig peer_connection_config() {
  // Runs on whatever thread makes a peer connection, so it takes the GIL itself. If a read raises,
  // a credential already read is kept and the one after it stays unset.
  TurnCredentials creds;
  py::with_gil([&] {
    try {
      auto config = py::import_module("config");
      // None maps to nullopt and anything else to its str(), so a number 123 becomes "123".
      auto opt = [](pyb::object v) -> std::optional<std::string> {
        if (v.is_none()) return std::nullopt;
        return pyb::str(v).cast<std::string>();
      };
      creds.first = opt(config.attr("TURN_USERNAME"));
      creds.second = opt(config.attr("TURN_CREDENTIAL"));
    } catch (pyb::error_already_set& e) {
      // The error is reported through Python's unraisable hook and cleared, and the connection is
      // still made, with whatever credentials were read.
      e.discard_as_unraisable("korvane TURN settings");
    }
  });
  PeerConnectionConfig config;
  config.ice_servers = ice_servers(creds);
  config.consent_failures = 3;
  config.consent_interval = 2.0;
  return config;
}

// The tag is read as a pybind11 object, so only tags that hold one may come here; a null tag gives
// None, otherwise a new reference to the held object.
pyb::object shared_object(const std::shared_ptr<const void>& tag) {
  if (!tag) return pyb::none();
  return *static_cast<const pyb::object*>(tag.get());
}

// A Python coroutine whose work is op() on the process-wide loop thread.
// Cancelling the awaiting task cancels op.
template <class T, class ToPython>
pyb::object awaitable(std::function<asio::awaitable<T>()> make_op, ToPython to_python,
                      py::Unclaimed<T> unclaimed = {}) {
  // The work runs on the shared loop's context, not the calling thread; to_python converts the
  // result, and unclaimed gets a result whose awaiting caller was cancelled, as wait_for_command
  // uses it.
  return py::awaitable_on<T>(py::shared_loop().context(), std::move(make_op), to_python, std::move(unclaimed));
}

pyb::object awaitable_void(std::function<asio::awaitable<void>()> make_op) {
  // A void operation has no result to convert; the Python awaitable yields None.
  return awaitable<void>(std::move(make_op), [] { return pyb::none(); });
}

// Takes any Python iterable. Each item must pass PyUnicode_Check, which also lets str subclasses
// through; an int item raises TypeError "camera names must be strings, got int". The check runs
// before the awaitable is built, so the error comes from the call itself.
std::vector<std::string> names_of(pyb::handle seq) {
  std::vector<std::string> out;
  for (auto item : seq) {
    if (!PyUnicode_Check(item.ptr())) {
      throw pyb::type_error("camera names must be strings, got " +
                            pyb::str(pyb::type::of(item).attr("__name__")).cast<std::string>());
    }
    out.push_back(item.cast<std::string>());
  }
  return out;
}

// A new black 640x480 RGB image (a memoryview shaped H x W x 3: no numpy needed).
pyb::object black_image() {
  // 640 * 480 * 3 = 921600 bytes; a new bytearray is zero-filled, hence black, and the memoryview
  // is cast to unsigned bytes of shape (480, 640, 3). Each call allocates a fresh buffer.
  const std::size_t size = static_cast<std::size_t>(VideoTrack::kBlackWidth) * VideoTrack::kBlackHeight * 3;
  pyb::object buffer = pyb::module_::import("builtins").attr("bytearray")(size);
  return pyb::module_::import("builtins")
      .attr("memoryview")(buffer)
      .attr("cast")("B", pyb::make_tuple(VideoTrack::kBlackHeight, VideoTrack::kBlackWidth, 3));
}

// Small views of stack objects, with the properties Python code reads.
struct PeerConnectionView {
  // The views hold shared_ptrs, so a view kept in Python keeps its object alive even after the
  // Streamer has reset its own field.
  std::shared_ptr<PeerConnection> pc;
};
struct ChannelView {
  std::shared_ptr<DataChannel> channel;
};
struct QueueView {
  std::shared_ptr<CommandQueue> queue;
};
struct TaskView {
  std::shared_ptr<Task> task;
};
struct SessionView {
  std::shared_ptr<HttpSession> session;
};

}  // namespace

KORVANE_MODULE(webrtc_streamer) {
  // Importing auth here loads it with this module, before the constructor may need it for the
  // browser login.
  py::import_module("auth");
  m.attr("__doc__") = "Live WebRTC link to the operator's capture page.";

  pyb::class_<PeerConnectionView>(m, "_PeerConnection")
      .def_property_readonly("connectionState",
                             [](const PeerConnectionView& v) {
                               // The GIL is released while the stack is asked for its state, so
                               // other Python threads run meanwhile.
                               korvane::py::WithoutGil nogil;
                               return std::string(to_string(v.pc->connection_state()));
                             })
      .def("__repr__", [](const PeerConnectionView& v) {
        std::string state;
        {
          // Only the state query runs without the GIL; the Python string is built after it is
          // taken back.
          korvane::py::WithoutGil nogil;
          state = to_string(v.pc->connection_state());
        }
        return "<PeerConnection connectionState=" + state + ">";
      });

  pyb::class_<ChannelView>(m, "_DataChannel")
      .def_property_readonly("label", [](const ChannelView& v) { return v.channel->label(); })
      .def_property_readonly("readyState",
                             [](const ChannelView& v) {
                               korvane::py::WithoutGil nogil;
                               return std::string(to_string(v.channel->ready_state()));
                             })
      .def_property_readonly("ordered", [](const ChannelView&) { return true; });

  pyb::class_<QueueView>(m, "_CommandQueue")
      .def("qsize", [](const QueueView& v) { return v.queue->size(); })
      .def("empty", [](const QueueView& v) { return v.queue->size() == 0; })
      .def("put_nowait", [](const QueueView& v, std::string command) { v.queue->put(std::move(command)); })
      .def("get_nowait", [](const QueueView& v) {
        auto c = v.queue->try_take();
        if (!c) {
          // The comma expression sets asyncio.QueueEmpty as the current Python error first, and
          // error_already_set then takes it up, so Python sees QueueEmpty as from an
          // asyncio.Queue.
          throw pyb::error_already_set(
              (PyErr_SetNone(pyb::module_::import("asyncio").attr("QueueEmpty").ptr()), pyb::error_already_set()));
        }
        return *c;
      });

  pyb::class_<TaskView>(m, "_Task")
      .def("done", [](const TaskView& v) { return v.task->done(); })
      .def("cancel", [](const TaskView& v) { v.task->cancel(); });

  // Reads the atomic flag that Streamer::close sets; no lock is needed.
  pyb::class_<SessionView>(m, "_HttpSession").def_property_readonly("closed", [](const SessionView& v) {
    return v.session->closed.load();
  });

  // The shared_ptr holder lets Python and the Streamer's tracks_ share one track object, so
  // video_tracks hands out the same tracks the connection sends from.
  pyb::class_<VideoTrack, std::shared_ptr<VideoTrack>>(
      m, "CameraVideoTrack",
      "The live video of one camera: the newest image handed over, sent at the track's rate (black until the first).")
      .def(pyb::init<std::string>(), pyb::arg("camera_name") = "cam_", "A track for the camera of this name.")
      .def_property_readonly("camera_name", &VideoTrack::camera_name, "The camera's name.")
      .def_property_readonly(
          "kind", [](const VideoTrack&) { return "video"; }, "Always \"video\".")
      .def_property_readonly(
          "latest_frame", [](const VideoTrack& t) { return shared_object(t.latest().source); },
          "The newest image handed over, or None.")
      .def(
          "update_frame", [](VideoTrack& t, pyb::handle frame) { t.update_frame(track_frame(frame)); },
          pyb::arg("frame"), "Hands over the newest image (H x W x 3 uint8), held by reference.")
      .def(
          "recv",
          [](std::shared_ptr<VideoTrack> t) {
            using Pull = std::pair<std::int64_t, TrackFrame>;
            // The track is captured by shared_ptr, so it stays alive while the pull runs on the
            // loop. The time base is 1/kClockRate; at the 90 kHz clock and 30 frames a second a
            // slot is 3000 ticks, so slot 2 gives pts 6000, that is 1/15 s.
            return awaitable<Pull>([t] { return t->recv(); },
                                   [](const Pull& pull) {
                                     const ImageRef& ref = pull.second.image;
                                     pyb::object image = shared_object(pull.second.source);
                                     // Without a source tag a fresh black image is made, and width
                                     // and height then fall back to 640 and 480 unless the
                                     // ImageRef is set.
                                     if (image.is_none()) image = black_image();
                                     auto info = pyb::module_::import("types").attr("SimpleNamespace");
                                     auto fraction = pyb::module_::import("fractions").attr("Fraction");
                                     return info(pyb::arg("image") = image, pyb::arg("format") = "rgb24",
                                                 pyb::arg("width") = ref ? ref.width : VideoTrack::kBlackWidth,
                                                 pyb::arg("height") = ref ? ref.height : VideoTrack::kBlackHeight,
                                                 pyb::arg("pts") = pull.first,
                                                 pyb::arg("time_base") = fraction(1, VideoTrack::kClockRate));
                                   });
          },
          "An awaitable of the next video frame at the track's rate.");

  using S = Streamer;
  // dynamic_attr lets Python code set extra attributes on a streamer instance.
  pyb::class_<S, std::shared_ptr<S>>(m, "WebRTCStreamer", pyb::dynamic_attr(),
                                     R"doc(The live link to the operator's capture page.

One video track per camera and the "control" data channel, set up through the hosted signalling
service.)doc")
      .def(pyb::init([](std::string signaling_url, pyb::object on_command, pyb::object user_id) {
             std::string uid;
             // With no user id the browser login runs inside the constructor, with the GIL held,
             // on callback port 8765; its result is taken as text through str().
             if (user_id.is_none()) {
               py::log_debug("Authenticating with lumara...");
               auto config = py::import_module("config");
               pyb::object result = py::import_module("auth").attr("authenticate_with_browser")(
                   pyb::arg("frontend_url") = config.attr("LUMARA_URL"), pyb::arg("callback_port") = 8765);
               uid = pyb::str(result).cast<std::string>();
             } else {
               uid = pyb::str(user_id).cast<std::string>();
             }
             // peer_connection_config is passed as the config source, so the TURN settings are
             // read again for each new connection.
             auto s = std::make_shared<S>(std::move(signaling_url), std::move(uid), &peer_connection_config);
             if (!on_command.is_none()) {
               // The same shared holder is both the callback's capture and the tag, so _on_command
               // gives back the very callable passed in.
               auto callback = py::share(on_command);
               s->set_on_command(
                   [callback](const std::string& command) {
                     // The callback runs on the link's thread and takes the GIL there; a Python
                     // exception is logged and dropped, so it never propagates into the caller on
                     // that thread.
                     py::with_gil([&] {
                       try {
                         (*callback)(py::utf8_lossy(command));
                       } catch (pyb::error_already_set& e) {
                         py::log_error(std::string("Command callback failed: ") + e.what());
                       }
                     });
                   },
                   callback);
             }
             return s;
           }),
           pyb::arg("signaling_url"), pyb::arg("on_command") = pyb::none(), pyb::arg("user_id") = pyb::none(),
           R"doc(A streamer for the signalling service; nothing connects yet.

Args:
    signaling_url: The base URL of the signalling service.
    on_command: Called with each command's text as it arrives (on the link's thread); its errors
        are logged.
    user_id: The user to set the link up for; None runs the browser login here
        (authenticate_with_browser).

Raises:
    OSError: The browser login could not open its callback port.)doc")
      // fields
      .def_property_readonly(
          "user_id", [](const S& s) { return py::utf8_lossy(s.user_id()); }, "The user id the link is set up for.")
      .def_property_readonly(
          "signaling_url", [](const S& s) { return py::utf8_lossy(s.signaling_url()); },
          "The base URL of the signalling service.")
      .def_property_readonly(
          "peer_connection",
          [](const S& s) -> pyb::object {
            // A new view is made on each read; None before the connection exists and after close
            // resets it.
            auto pc = s.peer_connection();
            if (!pc) return pyb::none();
            return pyb::cast(PeerConnectionView{pc});
          },
          "The peer connection, or None before it is created.")
      .def_property_readonly(
          "video_tracks",
          [](const S& s) {
            pyb::dict out;
            // A fresh dict each read, keyed in the order of tracks_, whose values are the track
            // objects themselves.
            for (const auto& [name, track] : s.video_tracks()) out[pyb::str(name)] = track;
            return out;
          },
          "The video track of each camera key.")
      .def_property_readonly("_running", &S::running)
      .def_property_readonly("_session",
                             [](const S& s) -> pyb::object {
                               // Like the other private properties: None while the field is empty,
                               // otherwise a view that shares the object.
                               auto session = s.http_session();
                               if (!session) return pyb::none();
                               return pyb::cast(SessionView{session});
                             })
      .def_property_readonly("_ice_poll_task",
                             [](const S& s) -> pyb::object {
                               auto task = s.ice_poll_task();
                               if (!task) return pyb::none();
                               return pyb::cast(TaskView{task});
                             })
      .def_property_readonly("_control_channel",
                             [](const S& s) -> pyb::object {
                               auto ch = s.control_channel();
                               if (!ch) return pyb::none();
                               return pyb::cast(ChannelView{ch});
                             })
      .def_property_readonly("_on_command", [](const S& s) { return shared_object(s.on_command_tag()); })
      .def_property_readonly("_command_queue", [](const S& s) { return QueueView{s.command_queue()}; })
      .def_property(
          "_dataset_name", [](const S& s) { return json_to_py(s.dataset_name_value()); },
          [](S& s, pyb::handle v) { s.set_dataset_name(py_to_json(v)); })
      .def_property(
          "_repo_id", [](const S& s) { return json_to_py(s.repo_id_value()); },
          [](S& s, pyb::handle v) { s.set_repo_id(py_to_json(v)); })
      .def_property(
          "_selected_cameras", [](const S& s) { return json_to_py(s.selected_cameras_value()); },
          [](S& s, pyb::handle v) { s.set_selected_cameras(py_to_json(v)); })
      // operations
      .def(
          "create_peer_connection",
          [](std::shared_ptr<S> s, pyb::handle camera_names) {
            // The names are checked and copied before the awaitable exists, so the operation works
            // on its own copy.
            auto names = names_of(camera_names);
            return awaitable_void([s, names] { return s->create_peer_connection(names); });
          },
          pyb::arg("camera_names"),
          R"doc(Creates the peer connection with a video track per camera and the control channel.

Args:
    camera_names: The camera keys, one track each.

Returns:
    An awaitable of None; it raises RuntimeError when the live video plug-in (GStreamer) cannot
    be loaded.

Raises:
    TypeError: A camera name is not text.)doc")
      .def(
          "update_camera_frame",
          [](S& s, const std::string& camera_name, pyb::handle frame) {
            s.update_camera_frame(camera_name, track_frame(frame));
          },
          pyb::arg("camera_name"), pyb::arg("frame"),
          R"doc(Hands the newest image of a camera to its track, held by reference.

Args:
    camera_name: The camera key of the track; a key without a track is ignored.
    frame: The image, H x W x 3 unsigned 8-bit RGB.

Raises:
    ValueError: The image is not H x W x 3 unsigned 8-bit.)doc")
      .def(
          "connect",
          [](std::shared_ptr<S> s, pyb::handle camera_names) {
            auto names = names_of(camera_names);
            return awaitable_void([s, names] { return s->connect(names); });
          },
          pyb::arg("camera_names"), R"doc(Creates the peer connection, sends the offer and waits for the page's answer.

Args:
    camera_names: The camera keys, one track each.

Returns:
    An awaitable of None. On failure the link is closed and the awaitable raises TimeoutError
    (the offer was not taken in time), RuntimeError (the offer was refused, polling stopped before
    an answer, or GStreamer cannot be loaded) or ValueError (the answer is not usable).

Raises:
    TypeError: A camera name is not text.)doc")
      .def("_poll_answer",
           [](std::shared_ptr<S> s) {
             // A nullopt from poll_answer reaches Python as None; any other answer is converted
             // from JSON.
             return awaitable<std::optional<Json>>([s] { return s->poll_answer(); },
                                                   [](const std::optional<Json>& answer) -> pyb::object {
                                                     if (!answer) return pyb::none();
                                                     return json_to_py(*answer);
                                                   });
           })
      .def("_poll_ice_candidates",
           [](std::shared_ptr<S> s) { return awaitable_void([s] { return s->poll_ice_candidates(); }); })
      .def(
          "_send_candidates_from_sdp",
          [](std::shared_ptr<S> s, std::string sdp) {
            return awaitable_void([s, sdp] { return s->send_candidates_from_sdp(sdp); });
          },
          pyb::arg("sdp"))
      .def(
          "close", [](std::shared_ptr<S> s) { return awaitable_void([s] { return s->close(); }); },
          R"doc(Closes the link: the candidate polling, the peer connection and the signalling session.

Returns:
    An awaitable of None; safe to await again.)doc")
      .def_property_readonly(
          "is_connected",
          [](const S& s) {
            // The GIL is released while the connection and channel states are read.
            korvane::py::WithoutGil nogil;
            return s.is_connected();
          },
          "Whether the peer connection is connected and the control channel open.")
      .def_property_readonly(
          "dataset_name", [](const S& s) { return json_to_py(s.dataset_name_value()); },
          "The dataset name the operator gave on the page, or None.")
      .def_property_readonly(
          "repo_id", [](const S& s) { return json_to_py(s.repo_id_value()); },
          "The repository id the operator gave on the page, or None.")
      .def_property_readonly(
          "selected_cameras", [](const S& s) { return json_to_py(s.selected_cameras_value()); },
          "The cameras the operator selected on the page, or None.")
      .def(
          "wait_for_command",
          [](std::shared_ptr<S> s, std::optional<double> timeout) {
            // A command taken for a caller that was cancelled meanwhile goes
            // back to the head of the queue.
            return awaitable<std::optional<std::string>>([s, timeout] { return s->wait_for_command(timeout); },
                                                         [](const std::optional<std::string>& c) -> pyb::object {
                                                           if (!c) return pyb::none();
                                                           return py::utf8_lossy(*c);
                                                         },
                                                         [s](std::optional<std::string>& c) {
                                                           // A nullopt, as after a timeout, has nothing to put
                                                           // back.
                                                           if (c) s->command_queue()->put_front(std::move(*c));
                                                         });
          },
          pyb::arg("timeout") = pyb::none(), R"doc(Takes the next command from the operator's page.

Args:
    timeout: How long to wait, in seconds; None waits without a limit.

Returns:
    An awaitable of the command's text, or of None when none came within timeout. A command
    taken for a waiter that was cancelled stays queued.)doc")
      .def(
          "send_status",
          [](S& s, const std::string& status, pyb::object data) {
            Json payload;
            // None and empty or false values send no extra members (payload stays null); a dict is
            // converted as it is, anything else goes through dict(), so [("a", 1)] becomes {"a":
            // 1}, and something dict() cannot take raises there.
            if (!data.is_none() && pyb::bool_(data)) {
              payload = py_to_json(PyDict_Check(data.ptr()) ? data : pyb::dict(data));
            }
            // The GIL is released only after the payload is built, since py_to_json reads Python
            // objects.
            korvane::py::WithoutGil nogil;
            s.send_status(status, payload);
          },
          pyb::arg("status"), pyb::arg("data") = pyb::none(),
          R"doc(Sends a status message on the control channel; dropped while it is not open.

Args:
    status: The status ("waiting", "recording", "idle", ...).
    data: More members of the message, or None.

Raises:
    RuntimeError: The open channel refused the message.)doc");
}
