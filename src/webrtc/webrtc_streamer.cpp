/*
 * Implements the Streamer's locked accessors, the building of a peer connection with one
 * VideoTrack per camera name and the "control" data channel, the hand-over of frames to those
 * tracks, and the teardown. The shared fields sit behind mutex_, which each method takes only for
 * a short copy, store or swap and drops before any co_await. create_peer_connection must come
 * before frames can land: until a name has a track, frames for it go nowhere. The connection-state
 * handler ends the link on Failed or Closed through close, which stops the candidate polling,
 * closes the peer connection, marks the HTTP session closed and drops the tracks, in that order.
 */
#include "webrtc/webrtc_streamer.hpp"

#include <stdexcept>

#include "common/errors.hpp"
#include "common/log.hpp"

namespace korvane::webrtc {

namespace {

// The limit handed to the peer connection's close in close(); a failure there other than
// cancellation is logged and the teardown goes on.
constexpr auto kCloseLimit = std::chrono::seconds(2);

// Null becomes nullopt, a string its text without quotes, and any other JSON value its dump: the
// number 42 gives "42", ["a"] gives ["a"].
std::optional<std::string> as_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

Streamer::Streamer(std::string signaling_url, std::string user_id, ConfigSource config_source)
    : signaling_url_(std::move(signaling_url)),
      user_id_(std::move(user_id)),
      config_source_(std::move(config_source)) {}

// --- fields ------------------------------------------------------------------

std::shared_ptr<PeerConnection> Streamer::peer_connection() const {
  // Each accessor copies under the lock, so the caller gets a snapshot (a shared_ptr share or a
  // Json copy) that stays usable after the lock is released, from any thread.
  std::lock_guard<std::mutex> lock(mutex_);
  return pc_;
}
// The whole vector is returned by value, so a later create_peer_connection or close does not
// change a copy already handed out.
std::vector<std::pair<std::string, std::shared_ptr<VideoTrack>>> Streamer::video_tracks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tracks_;
}
std::shared_ptr<HttpSession> Streamer::http_session() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_;
}
std::shared_ptr<Task> Streamer::ice_poll_task() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ice_task_;
}
std::shared_ptr<DataChannel> Streamer::control_channel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channel_;
}
Json Streamer::dataset_name_value() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dataset_name_;
}
Json Streamer::repo_id_value() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return repo_id_;
}
Json Streamer::selected_cameras_value() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return selected_;
}
void Streamer::set_repo_id(Json value) {
  std::lock_guard<std::mutex> lock(mutex_);
  repo_id_ = std::move(value);
}
void Streamer::set_dataset_name(Json value) {
  std::lock_guard<std::mutex> lock(mutex_);
  dataset_name_ = std::move(value);
}
void Streamer::set_selected_cameras(Json value) {
  std::lock_guard<std::mutex> lock(mutex_);
  selected_ = std::move(value);
}
// Callback and tag are stored under one lock, so the tag read back always belongs to the latest
// callback.
void Streamer::set_on_command(OnCommand fn, std::shared_ptr<const void> tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_command_ = std::move(fn);
  on_command_tag_ = std::move(tag);
}
std::shared_ptr<const void> Streamer::on_command_tag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return on_command_tag_;
}

// The value is snapshotted through the locked getter first and converted outside the lock.
std::optional<std::string> Streamer::dataset_name() const { return as_text(dataset_name_value()); }
std::optional<std::string> Streamer::repo_id() const { return as_text(repo_id_value()); }
std::vector<std::string> Streamer::selected_cameras() const {
  const Json v = selected_cameras_value();
  std::vector<std::string> out;
  // A value that is not an array, null included, gives an empty list; string items are kept as
  // text and others become their JSON text, so ["front", 2] gives "front" and "2".
  if (!v.is_array()) return out;
  for (const auto& item : v) out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return out;
}

// --- peer connection -----------------------------------------------------------

asio::awaitable<void> Streamer::create_peer_connection(std::vector<std::string> camera_names) {
  // The creating coroutine's executor is kept: the state-change handler later spawns its coroutine
  // on it.
  auto ex = co_await asio::this_coro::executor;
  PeerConnectionConfig config;
  // The source is called at creation time, so each new connection reads the settings as they are
  // then.
  if (config_source_) {
    config = config_source_();
  } else {
    config.ice_servers = ice_servers(turn_credentials_from_environment());
  }
  auto pc = PeerConnection::create(ex, config);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // pc_ is published before the tracks are added, so peer_connection() can return it while
    // tracks are still being attached.
    pc_ = pc;
  }
  for (const auto& name : camera_names) {
    auto track = std::make_shared<VideoTrack>(name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A name already present has its track replaced in place, keeping its position; a new name
      // is appended. With a duplicate in camera_names, tracks_ keeps only the later track, yet
      // both are added to the connection.
      auto it = std::find_if(tracks_.begin(), tracks_.end(), [&](const auto& e) { return e.first == name; });
      if (it != tracks_.end()) {
        it->second = track;
      } else {
        tracks_.emplace_back(name, track);
      }
    }
    // Called outside the lock, so mutex_ is never held while calling into the WebRTC stack.
    pc->add_track(track);
  }
  pc->start();
  auto channel = pc->create_data_channel("control", true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    channel_ = channel;
  }
  // The handlers hold only a weak reference: a late event neither keeps the Streamer alive nor
  // reaches it once destroyed. shared_from_this needs the Streamer to be owned by a shared_ptr.
  std::weak_ptr<Streamer> weak = shared_from_this();
  PeerConnection::Handlers handlers;
  handlers.on_message = [weak](const std::string& message) {
    if (auto self = weak.lock()) self->on_control_message(message);
  };
  handlers.on_open = [weak, camera_names] {
    if (auto self = weak.lock()) self->on_control_open(camera_names);
  };
  handlers.on_state_change = [weak, ex] {
    auto self = weak.lock();
    if (!self) return;
    // Any exception from the state-change coroutine, close included, ends in the completion
    // handler and is only logged.
    asio::co_spawn(ex, self->on_connection_state_change(), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        log_error(std::string("WebRTC: closing after a connection-state change failed: ") + err.what());
      } catch (...) {
        log_error("WebRTC: closing after a connection-state change failed: unknown error");
      }
    });
  };
  pc->set_handlers(std::move(handlers));
  co_return;
}

// The track is found and its shared_ptr copied under the lock, then updated after the lock is
// released: the track's own mutex is never taken inside mutex_, and a close that swaps tracks_
// away cannot free the track during the call.
void Streamer::update_camera_frame(const std::string& camera_name, TrackFrame frame) {
  std::shared_ptr<VideoTrack> track;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, t] : tracks_) {
      if (name == camera_name) {
        track = t;
        break;
      }
    }
  }
  if (track) track->update_frame(std::move(frame));
}

asio::awaitable<void> Streamer::on_connection_state_change() {
  auto pc = peer_connection();
  if (!pc) co_return;
  // The state is read when the coroutine runs, which may be later than the report; states other
  // than Failed and Closed are only logged.
  const PeerState state = pc->connection_state();
  log_debug(std::string("WebRTC: ") + to_string(state));
  if (state == PeerState::Failed || state == PeerState::Closed) co_await close();
}

bool Streamer::is_connected() const {
  auto pc = peer_connection();
  // Both must hold: the peer state Connected and the control channel Open; a missing connection or
  // channel gives false.
  if (!pc || pc->connection_state() != PeerState::Connected) return false;
  auto channel = control_channel();
  return channel && channel->ready_state() == ChannelState::Open;
}

asio::awaitable<std::optional<std::string>> Streamer::wait_for_command(std::optional<double> timeout) {
  co_return co_await queue_->take(timeout);
}

asio::awaitable<void> Streamer::close() {
  // running_ is cleared first, so the flag reads false for the whole teardown.
  running_ = false;
  if (auto task = ice_poll_task()) {
    task->cancel();
    // The candidate polling is cancelled and awaited to its end before the peer connection is
    // closed.
    co_await task->wait();
    std::lock_guard<std::mutex> lock(mutex_);
    ice_task_.reset();
  }
  if (auto pc = peer_connection()) {
    try {
      co_await pc->close(kCloseLimit);
    } catch (const asio::system_error& e) {
      // Cancellation is rethrown so that cancelling the awaiting caller stops close instead of
      // being swallowed; any other error is logged and the teardown continues.
      if (e.code() == asio::error::operation_aborted) throw;
      log_debug(std::string("WebRTC: closing the peer connection failed: ") + e.what());
    } catch (...) {
      log_debug("WebRTC: closing the peer connection failed: " + current_error_text());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // pc_ is reset only if it is still the connection just closed, so one stored by a
    // create_peer_connection during the await is kept.
    if (pc_ == pc) pc_.reset();
  }
  if (auto session = http_session()) {
    session->closed = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ == session) session_.reset();
  }
  std::vector<std::pair<std::string, std::shared_ptr<VideoTrack>>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The tracks are swapped into a local vector under the lock; they are released when it goes
    // out of scope, after the lock is gone.
    dropped.swap(tracks_);
  }
}

}  // namespace korvane::webrtc
