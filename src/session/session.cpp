#include "session/session.hpp"

#include <pybind11/stl.h>
#include <unistd.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/loop_thread.hpp"
#include "common/memory.hpp"
#include "py/awaitable.hpp"
#include "py/bridge.hpp"
#include "py/errors.hpp"
#include "py/image.hpp"
#include "py/json.hpp"
#include "py/logging.hpp"
#include "py/modules.hpp"
#include "py/runtime.hpp"
#include "py/wait.hpp"
#include "recording/grpc_client.hpp"
#include "webrtc/control_protocol.hpp"
#include "webrtc/py_frame.hpp"
#include "webrtc/webrtc_streamer.hpp"

namespace korvane::session {

using namespace korvane::recording;

namespace {

using namespace std::chrono_literals;

constexpr auto kLinkCheckPause = 500ms;
// The spun end of a blocking command wait: a sleep can wake up a millisecond
// late, which for the capture loop's 1 ms poll is a whole step's budget. A
// poll no longer than kSpunPoll is spun whole.
constexpr auto kPollSpin = 500us;
constexpr auto kSpunPoll = 2ms;

bool is_nonempty_str(const pyb::handle& v) { return pyb::isinstance<pyb::str>(v) && pyb::len(v) > 0; }

}  // namespace

// A no-op posted to the loop thread, to learn whether it keeps up.
class LoopProbe {
 public:
  void ran() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ran_ = true;
    }
    cv_.notify_all();
  }
  bool has_run() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ran_;
  }
  bool wait(SteadyClock::duration max) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, max, [&] { return ran_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ran_ = false;
};

Session::Session(std::vector<std::string> camera_names, pyb::object repo_id, pyb::object robot_type, pyb::object fps,
                 pyb::object server_url, pyb::object user_id)
    : camera_names_(std::move(camera_names)), owner_pid_(getpid()) {
  // Before anything of it is made (the login included).
  refuse_in_forked_child("OrvexSession");
  // Before the session's threads (upload, loop, pipeline) take their arenas.
  keep_freed_memory_returnable();
  pyb::object url = server_url;
  if (!is_nonempty_str(url)) url = korvane::py::import_module("config").attr("ORVEX_HTTP_SERVER");
  repo_id_obj_ = repo_id;
  robot_type_obj_ = robot_type;
  fps_obj_ = fps;
  if (url.is_none()) throw korvane::AssertionError();
  server_url_ = pyb::str(url).cast<std::string>();
  repo_id_ = is_nonempty_str(repo_id) ? repo_id.cast<std::string>() : std::string();
  robot_type_ = pyb::str(robot_type).cast<std::string>();
  fps_json_ = py::py_to_json(fps);

  auto streamer_cls = korvane::py::import_module("webrtc_streamer").attr("WebRTCStreamer");
  streamer_obj_ = streamer_cls(pyb::arg("signaling_url") = server_url_, pyb::arg("user_id") = user_id);
  streamer_ = streamer_obj_.cast<std::shared_ptr<Streamer>>();
  auto grpc_cls = korvane::py::import_module("grpc_client").attr("OrvexGrpcClient");
  grpc_obj_ = grpc_cls(pyb::arg("user_id") = streamer_obj_.attr("user_id"));
  grpc_ = &grpc_obj_.cast<GrpcClient&>();
  if (!repo_id_.empty()) {
    streamer_obj_.attr("_repo_id") = repo_id;
    grpc_obj_.attr("repo_id") = repo_id;
  }
}

Session::~Session() {
  if (inherited()) {
    // What the parent's threads use is not torn down here: its loop's queue
    // and its live link's locks may have been held by them at the fork.
    new std::shared_ptr<LoopThread>(std::move(loop_));
    new std::shared_ptr<Streamer>(std::move(streamer_));
    new std::shared_ptr<LoopProbe>(std::move(probe_));
    new std::shared_ptr<Task>(connect_task_.exchange(nullptr));
    static_cast<void>(streamer_obj_.release());  // its reference is kept: the link is never closed here
  }
  for (pyb::object* o : {&repo_id_obj_, &robot_type_obj_, &fps_obj_, &streamer_obj_, &grpc_obj_}) {
    korvane::py::drop_reference(std::move(*o));
  }
}

bool Session::inherited() const { return getpid() != owner_pid_; }

namespace {

void refuse_if_inherited(const Session& session) {
  if (session.inherited()) {
    throw std::runtime_error(
        "this OrvexSession was made by the process this one was forked from: its live link and uploads run "
        "only there. Make the session in the child, after the fork.");
  }
}

}  // namespace

// --- loop thread -------------------------------------------------------------

void Session::ensure_loop() {
  if (loop_) return;
  loop_ = std::make_shared<LoopThread>();
  loop_->start();
}

void Session::cleanup_thread() {
  if (!loop_) return;
  auto loop = loop_;
  loop->request_stop();
  korvane::py::wait_interruptibly([&](korvane::SteadyClock::duration max) { return loop->wait_stopped(max); }, 2.0);
  loop_.reset();
  probe_.reset();
}

// --- connect -----------------------------------------------------------------

asio::awaitable<bool> Session::connect_async(double timeout) {
  auto self = shared_from_this();
  std::string names;
  korvane::py::with_gil([&] { names = pyb::repr(pyb::cast(camera_names_)).cast<std::string>(); });
  korvane::py::log_debug("Connecting WebRTC for cameras: " + names);
  std::vector<std::string> keys = camera_names_;
  co_await streamer_->connect(keys);
  korvane::py::log_debug("Waiting for WebRTC connection...");
  const double cycles = std::trunc(timeout / 0.5);
  const long long n = cycles >= 1 ? static_cast<long long>(cycles) : 0;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (long long i = 0; i < n; ++i) {
    if (streamer_->is_connected()) break;
    pause.expires_after(kLinkCheckPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (streamer_->is_connected()) {
    korvane::py::log_debug("WebRTC connected!");
    streamer_->send_status(webrtc::to_string(webrtc::Status::Waiting));
    co_return true;
  }
  korvane::py::log_error("WebRTC connection timeout");
  co_return false;
}

// The blocking connect's operation runs as a task of the loop: when the
// caller's time runs out it goes on (an answer that comes late still brings
// the link up), and the close ends it and waits for its end, so that nothing
// of it (it holds the peer connection) is left pending on the stopped loop.
asio::awaitable<bool> Session::connect_on_loop(double timeout) {
  struct Outcome {
    bool ok = false;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  auto run = [](std::shared_ptr<Session> self, double timeout,
                std::shared_ptr<Outcome> outcome) -> asio::awaitable<void> {
    try {
      outcome->ok = co_await self->connect_async(timeout);
    } catch (...) {
      outcome->error = std::current_exception();
    }
  };
  auto task = Task::spawn(co_await asio::this_coro::executor, run(shared_from_this(), timeout, outcome));
  connect_task_.store(task);
  co_await task->wait();
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return outcome->ok;
}

pyb::object Session::connect(double timeout, bool blocking) {
  refuse_if_inherited(*this);
  auto self = shared_from_this();
  if (blocking) {
    ensure_loop();
    const bool ok = korvane::py::wait_for_loop(loop_->context(), connect_on_loop(timeout), timeout + 5.0);
    return pyb::bool_(ok);
  }
  return korvane::py::awaitable_on<bool>(
      korvane::py::shared_loop().context(), [self, timeout] { return self->connect_async(timeout); },
      [](bool ok) { return pyb::bool_(ok); });
}

// --- command wait --------------------------------------------------------------

// The awaitable form waits on the loop thread. When the caller stops waiting
// (the awaiting task was cancelled), the wait there is cancelled so that it
// takes nothing from the queue; a command it took in the same instant goes
// back to the head of the queue for the next wait.
pyb::object Session::wait_for_command(double timeout, bool blocking) {
  refuse_if_inherited(*this);
  auto streamer = streamer_;
  korvane::py::Unclaimed<std::optional<std::string>> give_back = [streamer](std::optional<std::string>& c) {
    if (c) streamer->command_queue()->put_front(std::move(*c));
  };
  auto to_python = [](const std::optional<std::string>& c) -> pyb::object {
    if (!c) return pyb::none();
    return korvane::py::utf8_lossy(*c);
  };
  if (blocking) {
    ensure_loop();
    // Waited for on the caller's own thread, straight on the queue: a poll with
    // a short limit, once per step of the capture loop, costs no hand-over to
    // the loop thread and back. The answer still counts only while the loop
    // thread keeps up: a probe posted to it must run within timeout + 1 second
    // of being posted, or the wait ends with the time-out error and a command
    // taken meanwhile goes back to the head of the queue. When the probe of
    // the previous wait has run, the loop thread kept up until then: a new
    // probe is posted for the next wait, and this one does not wait for it
    // (a loop thread busy for a moment does not hold up the capture step).
    // Otherwise this wait confirms the pending probe, or a new one when
    // there is none yet.
    const auto start = SteadyClock::now();
    const bool kept_up_before = probe_ && probe_->has_run();
    if (!probe_ || kept_up_before) {
      probe_ = std::make_shared<LoopProbe>();
      probe_posted_ = start;
      asio::post(loop_->context(), [probe = probe_] { probe->ran(); });
    }
    const auto probe = probe_;
    const auto probe_deadline = probe_posted_ + korvane::to_duration(std::max(0.0, timeout) + 1.0);
    auto queue = streamer->command_queue();
    std::optional<std::string> command;
    const auto deadline = start + korvane::to_duration(std::max(0.0, timeout));
    const auto spin = deadline - start <= kSpunPoll ? kSpunPoll : kPollSpin;
    korvane::py::wait_interruptibly(
        [&](korvane::SteadyClock::duration max) {
          // The last stretch before the deadline is spun (all of a short poll).
          command = queue->take_by(SteadyClock::now() + max, deadline - spin);
          return command.has_value();
        },
        std::max(0.0, timeout));
    bool loop_kept_up = kept_up_before || probe->has_run();
    try {
      if (!loop_kept_up) {
        const double left = Seconds(probe_deadline - SteadyClock::now()).count();
        loop_kept_up = korvane::py::wait_interruptibly(
            [&](korvane::SteadyClock::duration max) { return probe->wait(max); }, std::max(0.0, left));
      }
    } catch (...) {
      if (command) queue->put_front(std::move(*command));
      throw;
    }
    if (!loop_kept_up) {
      if (command) queue->put_front(std::move(*command));
      throw korvane::TimeoutError("");
    }
    return to_python(command);
  }
  return korvane::py::awaitable_on<std::optional<std::string>>(
      korvane::py::shared_loop().context(), [streamer, timeout] { return streamer->wait_for_command(timeout); },
      to_python, give_back);
}

// --- recording -----------------------------------------------------------------

void Session::update_frame(const std::string& camera_key, pyb::handle frame) {
  refuse_if_inherited(*this);
  streamer_->update_camera_frame(camera_key, webrtc::track_frame(frame));
}

void Session::log_frame(pyb::handle observation, pyb::handle action, bool episode_end) {
  refuse_if_inherited(*this);
  grpc_->log_frame(observation, action, episode_end, fps_obj_, robot_type_obj_);
  ++episode_frame_count_;
  ++total_frame_count_;
}

// Flush: the frames of the episode are delivered (or have definitively failed)
// before its end is posted; wait_pending then reports the failures.
bool Session::end_episode() {
  // Inherited: the client says it cannot, without the live link being asked
  // for the repository id (its lock may have been held by a parent's thread).
  if (inherited()) return grpc_->end_episode(server_url_);
  grpc_->wait_delivered();
  grpc_->wait_pending();
  if (!repo_id_.empty()) {
    grpc_->repo_id = repo_id_;
  } else {
    grpc_->repo_id = streamer_->repo_id();
  }
  const bool ok = grpc_->end_episode(server_url_);
  if (ok) {
    korvane::py::log_info("Episode " + std::to_string(episode_index_) + " ended with " +
                          std::to_string(episode_frame_count_) + " frames");
    ++episode_index_;
    episode_frame_count_ = 0;
  }
  return ok;
}

bool Session::reset_episode() {
  grpc_->wait_delivered();
  grpc_->wait_pending();
  const bool ok = grpc_->reset_episode(server_url_);
  if (ok) {
    korvane::py::log_info("Episode " + std::to_string(episode_index_) + " reset, " +
                          std::to_string(episode_frame_count_) + " frames cleared");
    episode_frame_count_ = 0;
  }
  return ok;
}

void Session::send_status(const std::string& status, pyb::handle data) {
  refuse_if_inherited(*this);
  if (!loop_) {
    streamer_->send_status(status, py::py_to_json(data));
    return;
  }
  // Handed to the loop thread, in call order; the values are taken now.
  json::Json json = py::py_to_json(data);
  auto streamer = streamer_;
  asio::post(loop_->context(), [streamer, status, json = std::move(json)] {
    try {
      streamer->send_status(status, json);
    } catch (const std::exception& e) {
      korvane::py::log_error(std::string("Failed to send status: ") + e.what());
    }
  });
}

}  // namespace korvane::session
