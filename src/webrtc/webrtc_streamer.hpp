// The live link to the operator's capture page: a WebRTC peer connection with
// one video track per camera key and the "control" data channel, set up
// through the hosted signalling service over HTTP polling.
//
// The awaitable operations run on whatever executor co_spawns them (a single
// thread); everything the WebRTC stack reports is handed to the executor that
// built the peer connection. The plain calls (update_camera_frame,
// send_status, the accessors) may be made from any thread.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "webrtc/command_queue.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/video_track.hpp"

namespace korvane::webrtc {

// The HTTP client session of one connection: requests fail once it is closed.
struct HttpSession {
  std::atomic<bool> closed{false};
};

class Streamer : public std::enable_shared_from_this<Streamer> {
 public:
  using OnCommand = std::function<void(const std::string&)>;
  // Makes the configuration of each new peer connection, when it is made (the
  // Python layer reads korvane.config at that moment). Without one, the ICE
  // servers take the TURN credentials from the process environment and the
  // consent check is off.
  using ConfigSource = std::function<PeerConnectionConfig()>;

  Streamer(std::string signaling_url, std::string user_id, ConfigSource config_source = {});

  // --- fields -------------------------------------------------------------
  const std::string& user_id() const { return user_id_; }
  const std::string& signaling_url() const { return signaling_url_; }
  std::shared_ptr<PeerConnection> peer_connection() const;
  std::vector<std::pair<std::string, std::shared_ptr<VideoTrack>>> video_tracks() const;
  bool running() const { return running_.load(); }
  std::shared_ptr<HttpSession> http_session() const;
  std::shared_ptr<Task> ice_poll_task() const;
  std::shared_ptr<DataChannel> control_channel() const;
  const std::shared_ptr<CommandQueue>& command_queue() const { return queue_; }
  // The values the browser sent, as JSON (null = absent).
  Json dataset_name_value() const;
  Json repo_id_value() const;
  Json selected_cameras_value() const;
  void set_repo_id(Json value);
  void set_dataset_name(Json value);
  void set_selected_cameras(Json value);
  // The command callback, with an opaque tag the caller can read back.
  void set_on_command(OnCommand fn, std::shared_ptr<const void> tag = nullptr);
  std::shared_ptr<const void> on_command_tag() const;

  // --- operations ---------------------------------------------------------
  asio::awaitable<void> create_peer_connection(std::vector<std::string> camera_names);
  // Constant time: a reference swap on the track of that key; no track, no-op.
  void update_camera_frame(const std::string& camera_name, TrackFrame frame);
  asio::awaitable<void> connect(std::vector<std::string> camera_names);
  asio::awaitable<std::optional<Json>> poll_answer();
  asio::awaitable<void> poll_ice_candidates();
  asio::awaitable<void> send_candidates_from_sdp(std::string sdp);
  asio::awaitable<void> close();
  bool is_connected() const;
  // String forms of the three values: nullopt when absent; a value of another
  // JSON type than the page should send is given as its JSON text.
  std::optional<std::string> dataset_name() const;
  std::optional<std::string> repo_id() const;
  std::vector<std::string> selected_cameras() const;
  asio::awaitable<std::optional<std::string>> wait_for_command(std::optional<double> timeout);
  // Sends {"status": ..., data...} when the channel is open; drops it
  // otherwise. data is a JSON object or null. Throws what the channel's send
  // throws.
  void send_status(const std::string& status, const Json& data = Json());

  // --- handlers of the peer connection (run on the executor) ----------------
  void on_control_message(const std::string& message);
  void on_control_open(const std::vector<std::string>& camera_names);
  asio::awaitable<void> on_connection_state_change();

 private:
  // (GCC 12 mishandles temporaries in co_await expressions: callers pass named
  // values, and the coroutines here take them by reference.)
  asio::awaitable<http::Response> request(std::shared_ptr<HttpSession> session, const http::Request& request);
  std::optional<int> mline_for_mid(const std::string& mid) const;

  const std::string signaling_url_;
  const std::string user_id_;
  const ConfigSource config_source_;
  std::atomic<bool> running_{false};
  const std::shared_ptr<CommandQueue> queue_ = std::make_shared<CommandQueue>();

  mutable std::mutex mutex_;  // guards the fields below (never held across a wait)
  std::shared_ptr<PeerConnection> pc_;
  std::vector<std::pair<std::string, std::shared_ptr<VideoTrack>>> tracks_;
  std::shared_ptr<HttpSession> session_;
  std::shared_ptr<Task> ice_task_;
  std::shared_ptr<DataChannel> channel_;
  Json dataset_name_;
  Json repo_id_;
  Json selected_ = Json::array();
  OnCommand on_command_;
  std::shared_ptr<const void> on_command_tag_;
  std::string local_sdp_;
};

}  // namespace korvane::webrtc
