#include "recording/grpc_client.hpp"

#include <cstdio>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "py/errors.hpp"
#include "py/image.hpp"
#include "py/modules.hpp"
#include "py/runtime.hpp"
#include "py/wait.hpp"
#include "recording/exit_flush.hpp"
#include "recording/python_to_frame.hpp"

namespace korvane::recording {

namespace pyb = pybind11;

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

void refuse_in_forked_child(const char* what) {
  if (!flight::grpc_inherited()) return;
  throw std::runtime_error(
      std::string(what) +
      " cannot be made in this process: it was forked from a process that had already made an upload client "
      "(an OrvexGrpcClient or OrvexSession, even one that sent nothing or was shut down), and the upload's "
      "network library does not survive fork() (its threads are not copied; uploads here would never end). "
      "Make the client in the child, after the fork, and none in the parent before it (with os.fork() or a "
      "pre-forking server: in each worker once it is forked); or start the child with the \"spawn\" or "
      "\"forkserver\" start method of multiprocessing (multiprocessing.get_context(\"spawn\"), or mp_context= of "
      "ProcessPoolExecutor).");
}

namespace {

// The client of the process this one was forked from: its pool runs there only.
[[noreturn]] void refuse_inherited() {
  throw std::runtime_error(
      "this OrvexGrpcClient was made by the process this one was forked from: its uploads run only there. "
      "Make the client in the child, after the fork.");
}

}  // namespace

GrpcClient::GrpcClient(const std::string& server_url, std::string user_id) {
  refuse_in_forked_child("OrvexGrpcClient");
  const flight::Location location = flight::parse_location(flight_location(server_url));
  Uploader::Options options;
  options.print = &print_line;
  uploader_ = Uploader::create(location, std::move(user_id), std::move(options));
  flush_at_exit(uploader_);
}

GrpcClient::~GrpcClient() {
  if (uploader_->inherited()) return;  // the pool of the parent process: left alone
  // Frames already queued still go out; the pool ends after them.
  uploader_->close();
  if (py::holds_gil()) drop_released();
}

void GrpcClient::drop_released() { py::release_handed_back(); }

void GrpcClient::log_frame(pyb::handle observation, pyb::handle action, bool episode_end, pyb::handle fps,
                           pyb::handle robot_type) {
  // In a forked child the parent's pool does not run (asked first: a thread
  // of the parent may have held the pool's lock).
  if (uploader_->inherited()) refuse_inherited();
  if (uploader_->closed()) throw PoolClosed();
  // The caller logs its next frame: the images the workers are done with go
  // back now, on its thread, before its objects are read.
  drop_released();
  // The frame rate and robot type travel with the episode's last frame only.
  Frame frame = episode_end ? python_to_frame(observation, action, true, fps, robot_type)
                            : python_to_frame(observation, action, false, pyb::none(), pyb::none());
  if (py::interpreter_finalizing()) {
    print_line("Error sending data: not sent: logged while the interpreter was shutting down");
    return;
  }
  const Uploader::Handle handle = uploader_->submit(std::move(frame));
  pending_.push_back(handle);
  std::erase_if(pending_, [](const Uploader::Handle& h) {
    return h.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  // Logged once the exit began: the exit learns who waits for it.
  if (logged_during_exit(uploader_)) drop_released();
}

flight::RecordBatch GrpcClient::observation_to_arrow(pyb::handle observation, pyb::handle action, bool episode_end,
                                                     pyb::handle fps, pyb::handle robot_type) {
  Frame frame = python_to_frame(observation, action, episode_end, fps, robot_type);
  std::optional<flight::RecordBatch> record;
  py::without_gil([&] { record.emplace(uploader_->convert(frame)); });
  return std::move(*record);
}

bool GrpcClient::send_frame(pyb::handle observation, pyb::handle action, bool episode_end, pyb::handle fps,
                            pyb::handle robot_type) {
  if (uploader_->inherited()) refuse_inherited();
  Frame frame = python_to_frame(observation, action, episode_end, fps, robot_type);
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
    py::wait_interruptibly([&](SteadyClock::duration max) { return uploader_->wait_turn(turn, max); }, std::nullopt);
  } catch (...) {
    uploader_->abandon(turn);
    throw;
  }
  return py::without_gil([&] { return uploader_->send_in_turn(turn, record, error, episode_end); });
}

void GrpcClient::wait_pending(double timeout) {
  if (uploader_->inherited()) {  // the parent's uploads: nothing of this process to wait for
    pending_.clear();
    return;
  }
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
  if (uploader_->inherited()) return;
  const std::uint64_t count = uploader_->reserved();
  uploader_->drain(count);
  py::wait_interruptibly([&](SteadyClock::duration max) { return uploader_->wait_sent(count, max); }, std::nullopt);
  drop_released();
}

void GrpcClient::shutdown() {
  if (uploader_->inherited()) {
    pending_.clear();
    return;
  }
  // Every frame queued so far is flushed: behind a send that ran out of its
  // deadline the rest fail at once.
  uploader_->drain(uploader_->reserved());
  wait_pending(5.0);
  uploader_->close();
  py::wait_interruptibly([&](SteadyClock::duration max) { return uploader_->wait_workers_done(max); }, std::nullopt);
  drop_released();
}

}  // namespace korvane::recording
