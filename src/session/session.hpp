// OrvexSession, the recording session. It joins the live link
// (WebRTCStreamer) and the upload client (OrvexGrpcClient) behind one object,
// counts episodes and frames, and runs the link's network work on a private
// event-loop thread so that a caller without an event loop can use it through
// blocking calls (or await the awaitable forms on a loop of its own). The
// bindings are in session_module.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/clock.hpp"
#include "common/loop_thread.hpp"
#include "py/runtime.hpp"
#include "recording/grpc_client.hpp"
#include "webrtc/webrtc_streamer.hpp"

namespace korvane::session {

namespace pyb = pybind11;

using recording::GrpcClient;
using webrtc::Streamer;

constexpr double kCloseLimit = 60.0;  // a blocking close, without progress (module's _CLOSE_TIMEOUT)

class LoopProbe;
struct CloseProgress;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::vector<std::string> camera_names, pyb::object repo_id, pyb::object robot_type, pyb::object fps,
          pyb::object server_url, pyb::object user_id);
  // The last owner may be a coroutine ending on the loop thread: Python
  // references are dropped under the GIL.
  ~Session();

  // The session was made by the process this one was forked from: its loop,
  // live link and upload threads do not run here. Its episode calls fail and
  // its close does nothing; the calls that would need those threads raise
  // RuntimeError.
  bool inherited() const;

  // --- the private loop and the blocking bridge ----------------------------
  void ensure_loop();
  void cleanup_thread();
  const std::shared_ptr<LoopThread>& loop() const { return loop_; }

  // --- connect, command wait, close ----------------------------------------
  pyb::object connect(double timeout, bool blocking);
  pyb::object wait_for_command(double timeout, bool blocking);
  pyb::object close(bool do_export, bool blocking);

  // --- recording and episodes ---------------------------------------------
  void update_frame(const std::string& camera_key, pyb::handle frame);
  void log_frame(pyb::handle observation, pyb::handle action, bool episode_end);
  bool end_episode();
  bool reset_episode();
  void send_status(const std::string& status, pyb::handle data);

  // --- accessors -----------------------------------------------------------
  const std::string& server_url() const { return server_url_; }
  const std::vector<std::string>& camera_names() const { return camera_names_; }
  const pyb::object& repo_id_field() const { return repo_id_obj_; }
  const pyb::object& robot_type() const { return robot_type_obj_; }
  const pyb::object& fps() const { return fps_obj_; }
  const pyb::object& streamer_object() const { return streamer_obj_; }
  const pyb::object& grpc_object() const { return grpc_obj_; }
  const std::shared_ptr<Streamer>& streamer() const { return streamer_; }
  long long episode_index() const { return episode_index_; }
  long long episode_frame_count() const { return episode_frame_count_; }
  long long total_frame_count() const { return total_frame_count_; }

 private:
  asio::awaitable<bool> connect_async(double timeout);
  asio::awaitable<bool> connect_on_loop(double timeout);
  // The close (session_close.cpp).
  asio::awaitable<void> close_async(bool do_export, std::shared_ptr<CloseProgress> progress);
  void run_close_blocking(bool do_export);
  pyb::object close_awaitable(bool do_export);
  bool would_export(bool do_export) const;  // a close with this flag requests the export
  void post_export();

  std::string server_url_;
  std::vector<std::string> camera_names_;
  std::string repo_id_;  // the session's own repository id ("" when empty or absent)
  pyb::object repo_id_obj_, robot_type_obj_, fps_obj_;
  std::string robot_type_;
  nlohmann::ordered_json fps_json_;
  std::shared_ptr<LoopThread> loop_;  // _loop and _thread, set and cleared together
  // The blocking connect's operation, which goes on after its caller's time
  // ran out, until the close ends it.
  std::atomic<std::shared_ptr<Task>> connect_task_;
  // The newest probe the blocking command wait posted to loop_, and when.
  std::shared_ptr<LoopProbe> probe_;
  SteadyClock::time_point probe_posted_;
  pyb::object streamer_obj_;
  std::shared_ptr<Streamer> streamer_;
  pyb::object grpc_obj_;
  GrpcClient* grpc_ = nullptr;  // owned by grpc_obj_
  long long episode_index_ = 0;
  long long episode_frame_count_ = 0;
  long long total_frame_count_ = 0;
  std::atomic<bool> export_posted_{false};
  const pid_t owner_pid_;
};

}  // namespace korvane::session
