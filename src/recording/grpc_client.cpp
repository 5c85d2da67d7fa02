#include "recording/grpc_client.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/errors.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "py/errors.hpp"
#include "py/http.hpp"
#include "py/image.hpp"
#include "py/modules.hpp"
#include "py/runtime.hpp"
#include "py/wait.hpp"
#include "common/clock.hpp"

namespace korvane::recording {

namespace pyb = pybind11;

namespace {

constexpr std::string_view kImageKeyMark = "observation.images.";
constexpr double kEpisodeCallLimit = 10.0;  // to connect, and again without a byte of the reply

// Every live pool, so that the uploads still queued at interpreter exit are
// delivered before the interpreter goes away.
std::mutex g_pools_mutex;
std::vector<std::weak_ptr<Uploader>>* g_pools = new std::vector<std::weak_ptr<Uploader>>();  // never freed

void register_pool(const std::shared_ptr<Uploader>& pool) {
  static std::once_flag hook;
  std::call_once(hook, [] {
    py::on_interpreter_exit([] {
      std::vector<std::shared_ptr<Uploader>> live;
      {
        std::lock_guard<std::mutex> lock(g_pools_mutex);
        for (auto& w : *g_pools) {
          if (auto p = w.lock()) live.push_back(std::move(p));
        }
      }
      for (auto& p : live) {
        const auto count = p->reserved();
        py::wait_interruptibly([&](SteadyClock::duration max) { return p->wait_sent(count, max); }, std::nullopt);
      }
      // Every image of a sent frame was handed back: they are released here.
      py::release_handed_back();
    });
  });
  std::lock_guard<std::mutex> lock(g_pools_mutex);
  std::erase_if(*g_pools, [](const std::weak_ptr<Uploader>& w) { return w.expired(); });
  g_pools->push_back(pool);
}

std::string text_of(pyb::handle obj) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (!data) throw pyb::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

// str() of a Python error, without the traceback that what() carries.
std::string error_text(const pyb::error_already_set& e) {
  try {
    return std::string(pyb::str(e.value()));
  } catch (pyb::error_already_set&) {
    return e.what();
  }
}

// The text of the Python error being raised, which is cleared.
std::string take_python_error() {
  pyb::error_already_set e;
  return error_text(e);
}

PyTypeObject* ndarray_type() {
  static PyTypeObject* type = nullptr;  // kept for the life of the process
  if (type) return type;
  PyObject* np = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");  // only if numpy is in use
  if (!np) return nullptr;
  PyObject* t = PyObject_GetAttrString(np, "ndarray");
  if (!t) {
    PyErr_Clear();
    return nullptr;
  }
  if (!PyType_Check(t)) {
    Py_DECREF(t);
    return nullptr;
  }
  type = reinterpret_cast<PyTypeObject*>(t);
  return type;
}

bool is_ndarray(pyb::handle v) {
  PyTypeObject* t = ndarray_type();
  return t != nullptr && PyObject_TypeCheck(v.ptr(), t);
}

std::optional<double> number(pyb::handle v, const char* what, std::string& error) {
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    if (error.empty()) error = std::string("could not convert ") + what + " to double: " + take_python_error();
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

template <class T>
void widen(const Py_buffer& v, std::vector<double>& out) {
  const auto* base = static_cast<const char*>(v.buf);
  const Py_ssize_t n = v.shape[0];
  const Py_ssize_t stride = v.strides ? v.strides[0] : static_cast<Py_ssize_t>(sizeof(T));
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    T x;
    std::memcpy(&x, base + i * stride, sizeof(T));
    out[static_cast<std::size_t>(i)] = static_cast<double>(x);
  }
}

// Reads a one-dimensional array of native numbers; false for any other layout.
bool read_numbers(pyb::handle array, std::vector<double>& out, std::string& problem) {
  Py_buffer v;
  if (PyObject_GetBuffer(array.ptr(), &v, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  std::string_view fmt = v.format ? v.format : "B";
  if (!fmt.empty() && (fmt[0] == '@' || fmt[0] == '=' || fmt[0] == '<')) fmt.remove_prefix(1);
  bool ok = true;
  if (v.ndim != 1) {
    problem = "it has " + std::to_string(v.ndim) + " dimensions, not 1";
    ok = false;
  } else if (fmt.size() != 1) {
    ok = false;
  } else {
    switch (fmt[0]) {
      case 'f': widen<float>(v, out); break;
      case 'd': widen<double>(v, out); break;
      case 'b': widen<signed char>(v, out); break;
      case 'B': widen<unsigned char>(v, out); break;
      case 'h': widen<short>(v, out); break;
      case 'H': widen<unsigned short>(v, out); break;
      case 'i': widen<int>(v, out); break;
      case 'I': widen<unsigned int>(v, out); break;
      case 'l': widen<long>(v, out); break;
      case 'L': widen<unsigned long>(v, out); break;
      case 'q': widen<long long>(v, out); break;
      case 'Q': widen<unsigned long long>(v, out); break;
      default: ok = false;
    }
  }
  PyBuffer_Release(&v);
  return ok;
}

void read_state(pyb::handle value, Frame& frame) {
  frame.state_kind = Frame::State::NotNumeric;
  if (!is_ndarray(value)) {
    frame.state_problem = std::string("got ") + Py_TYPE(value.ptr())->tp_name;
    return;
  }
  if (read_numbers(value, frame.state, frame.state_problem)) {
    frame.state_kind = Frame::State::Valid;
    return;
  }
  if (!frame.state_problem.empty()) return;
  // Half floats, byte-swapped arrays and the like: let numpy widen them.
  try {
    const std::string kind = pyb::str(value.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u") {
      frame.state_problem = "dtype " + std::string(pyb::str(value.attr("dtype")));
      return;
    }
    pyb::object wide = value.attr("astype")("=f8");
    if (read_numbers(wide, frame.state, frame.state_problem)) frame.state_kind = Frame::State::Valid;
  } catch (pyb::error_already_set& e) {
    frame.state_problem = error_text(e);
  }
}

void read_entry(pyb::handle key, pyb::handle value, Frame& frame) {
  if (!PyUnicode_Check(key.ptr())) return;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    return;
  }
  const std::string_view k(data, static_cast<std::size_t>(size));
  if (k == "timestamp") {
    frame.timestamp = number(value, "'timestamp'", frame.error);
  } else if (k == "state") {
    read_state(value, frame);
  } else if (k.find(kImageKeyMark) != std::string_view::npos && is_ndarray(value)) {
    FrameImage img;
    img.key = std::string(k);
    try {
      img.image = py::hold_image(value);
    } catch (pyb::error_already_set& e) {
      img.error = error_text(e);
    } catch (const std::exception& e) {
      img.error = e.what();
    }
    frame.images.push_back(std::move(img));
  }
}


}  // namespace

std::string flight_location(const std::string& server_url) {
  std::string location = server_url;
  if (location.empty()) {
    location = pyb::str(py::import_module("config").attr("ORVEX_GRPC_SERVER"));
  }
  // A TLS location is used as it is, and verified; everything else is plain
  // gRPC, with the scheme put in front when it is missing.
  if (location.rfind("grpc://", 0) != 0 && location.rfind("grpc+tls://", 0) != 0) location = "grpc://" + location;
  return location;
}

void print_line(const std::string& line) {
  const bool ran = py::with_gil([&] {
    try {
      pyb::module_::import("builtins").attr("print")(py::utf8_lossy(line));
    } catch (pyb::error_already_set& e) {
      e.discard_as_unraisable("korvane.grpc_client printing");
    }
  });
  if (!ran) {
    const std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
}

GrpcClient::GrpcClient(const std::string& server_url, std::string user_id) {
  const flight::Location location = flight::parse_location(flight_location(server_url));
  Uploader::Options options;
  options.print = &print_line;
  uploader_ = Uploader::create(location, std::move(user_id), std::move(options));
  register_pool(uploader_);
}

GrpcClient::~GrpcClient() {
  // Frames already queued still go out; the pool ends after them.
  uploader_->close();
  if (PyGILState_Check()) drop_released();
}

void GrpcClient::drop_released() { py::release_handed_back(); }

Frame GrpcClient::read_frame(pyb::handle observation, pyb::handle action, bool episode_end, pyb::handle fps,
                             pyb::handle robot_type) const {
  Frame frame;
  frame.episode_end = episode_end;
  if (PyList_Check(action.ptr())) {
    const Py_ssize_t n = PyList_GET_SIZE(action.ptr());
    frame.action.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(action.ptr()); ++i) {
      pyb::object item = pyb::reinterpret_borrow<pyb::object>(PyList_GET_ITEM(action.ptr(), i));
      auto v = number(item, "an action value", frame.error);
      if (!v) break;
      frame.action.push_back(*v);
    }
  }
  if (fps && !fps.is_none()) frame.fps = number(fps, "fps", frame.error).value_or(0.0);
  if (robot_type && !robot_type.is_none()) {
    if (PyUnicode_Check(robot_type.ptr())) {
      try {
        frame.robot_type = text_of(robot_type);
      } catch (pyb::error_already_set& e) {
        if (frame.error.empty()) frame.error = std::string("robot_type: ") + error_text(e);
      }
    } else if (frame.error.empty()) {
      frame.error = std::string("robot_type must be a string, got ") + Py_TYPE(robot_type.ptr())->tp_name;
    }
  }
  if (PyDict_Check(observation.ptr())) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(observation.ptr(), &pos, &key, &value)) {
      // Held while read: reading a value may run Python code.
      auto k = pyb::reinterpret_borrow<pyb::object>(key);
      auto v = pyb::reinterpret_borrow<pyb::object>(value);
      read_entry(k, v, frame);
    }
  } else {
    try {
      for (auto item : observation.attr("items")()) {
        auto pair = pyb::reinterpret_borrow<pyb::tuple>(item);
        read_entry(pair[0], pair[1], frame);
      }
    } catch (pyb::error_already_set& e) {
      if (frame.error.empty()) frame.error = std::string("observation must be a mapping: ") + error_text(e);
    }
  }
  return frame;
}

void GrpcClient::log_frame(pyb::handle observation, pyb::handle action, bool episode_end, pyb::handle fps,
                           pyb::handle robot_type) {
  if (uploader_->closed()) throw PoolClosed();
  // The caller logs its next frame: the images the workers are done with go
  // back now, on its thread, before its objects are read.
  drop_released();
  // The frame rate and robot type travel with the episode's last frame only.
  Frame frame = episode_end ? read_frame(observation, action, true, fps, robot_type)
                            : read_frame(observation, action, false, pyb::none(), pyb::none());
  pending_.push_back(uploader_->submit(std::move(frame)));
  std::erase_if(pending_, [](const Uploader::Handle& h) {
    return h.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
}

flight::RecordBatch GrpcClient::observation_to_arrow(pyb::handle observation, pyb::handle action, bool episode_end,
                                                     pyb::handle fps, pyb::handle robot_type) {
  Frame frame = read_frame(observation, action, episode_end, fps, robot_type);
  std::optional<flight::RecordBatch> record;
  py::without_gil([&] { record.emplace(uploader_->convert(frame)); });
  return std::move(*record);
}

bool GrpcClient::send_frame(pyb::handle observation, pyb::handle action, bool episode_end, pyb::handle fps,
                            pyb::handle robot_type) {
  Frame frame = read_frame(observation, action, episode_end, fps, robot_type);
  const std::uint64_t turn = uploader_->reserve();
  std::optional<flight::RecordBatch> record;
  std::string error;
  try {
    py::without_gil([&] {
      try {
        record.emplace(uploader_->convert(frame));
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    frame.images.clear();
    py::wait_interruptibly([&](SteadyClock::duration max) { return uploader_->wait_turn(turn, max); },
                           std::nullopt);
  } catch (...) {
    uploader_->abandon(turn);
    throw;
  }
  return py::without_gil([&] { return uploader_->send_in_turn(turn, record, error, episode_end); });
}

void GrpcClient::wait_pending(double timeout) {
  const std::vector<Uploader::Handle> handles = pending_;  // an interrupt leaves the list as it was
  for (const auto& h : handles) {
    const bool done = py::wait_interruptibly(
        [&](SteadyClock::duration max) { return h.wait_for(max) == std::future_status::ready; }, timeout);
    if (!done) {
      print_line("gRPC call failed: upload not finished within " + json::python_float_repr(timeout) + " s");
    }
  }
  pending_.clear();
  drop_released();
}

void GrpcClient::wait_delivered() {
  const std::uint64_t count = uploader_->reserved();
  py::wait_interruptibly([&](SteadyClock::duration max) { return uploader_->wait_sent(count, max); },
                         std::nullopt);
  drop_released();
}

void GrpcClient::shutdown() {
  wait_pending(5.0);
  uploader_->close();
  py::wait_interruptibly([&](SteadyClock::duration max) { return uploader_->wait_workers_done(max); },
                         std::nullopt);
  drop_released();
}

namespace {

struct EpisodeCall {
  const char* path;
  const char* failure;
};

// Posts body to base + path; the parsed reply object, or absent after the
// failure line was printed.
std::optional<json::Json> post_episode_call(const std::optional<std::string>& http_server_url, const EpisodeCall& call,
                                           const json::Json& body) {
  std::string base;
  if (http_server_url && !http_server_url->empty()) {
    base = *http_server_url;
  } else {
    base = pyb::str(py::import_module("config").attr("ORVEX_HTTP_SERVER"));
  }
  const std::string url = base + call.path;
  auto fail = [&](const std::string& why) {
    print_line(std::string(call.failure) + why);
    return std::nullopt;
  };
  http::Response response;
  try {
    response = py::perform_interruptibly(http::post_json(url, body, kEpisodeCallLimit));
  } catch (const http::Error& e) {
    return fail(std::string(e.what()) + " (" + url + ")");
  }
  if (http::status_failure(response.status)) {
    return fail("HTTP status " + std::to_string(response.status) + " for url: " + url);
  }
  json::Json reply;
  try {
    // Bytes that are not UTF-8 read as U+FFFD, as a decode with "replace" gives them.
    reply = json::parse(text::utf8_lossy(response.body));
  } catch (const json::ParseError& e) {
    return fail(std::string("reply is not JSON: ") + e.what());
  }
  if (!reply.is_object()) return fail("reply is not a JSON object");
  return reply;
}

// str() of the reply's value for key, None when absent.
std::string field_text(const json::Json& reply, const char* key) {
  auto it = reply.find(key);
  return it == reply.end() ? "None" : json::python_str(*it);
}

}  // namespace

bool GrpcClient::end_episode(const std::optional<std::string>& http_server_url) {
  wait_delivered();
  nlohmann::ordered_json body;
  body["userId"] = user_id();
  body["repoId"] = repo_id ? nlohmann::ordered_json(*repo_id) : nlohmann::ordered_json(nullptr);
  auto reply = post_episode_call(http_server_url, {"/sessions/episodes/end", "[gRPC Client] Failed to end episode: "},
                                 body);
  if (!reply) return false;
  print_line("[gRPC Client] Episode " + field_text(*reply, "episodeIndex") +
             " ended, total episodes: " + field_text(*reply, "totalEpisodes"));
  return true;
}

bool GrpcClient::reset_episode(const std::optional<std::string>& http_server_url) {
  wait_delivered();
  nlohmann::ordered_json body;
  body["userId"] = user_id();
  auto reply = post_episode_call(http_server_url,
                                 {"/sessions/episodes/reset", "[gRPC Client] Failed to reset episode: "},
                                 body);
  if (!reply) return false;
  print_line("[gRPC Client] Episode reset, " + field_text(*reply, "framesCleared") + " frames cleared");
  return true;
}

}  // namespace korvane::recording
