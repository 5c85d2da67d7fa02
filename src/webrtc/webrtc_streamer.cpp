#include "webrtc/webrtc_streamer.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>

#include "common/errors.hpp"
#include "webrtc/control_protocol.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "webrtc/signalling_text.hpp"
#include "common/text.hpp"

namespace korvane::webrtc {

namespace {

constexpr const char* kStunHost = "stun.korvane.dev";
constexpr const char* kTurnHost = "turn.korvane.dev";

constexpr double kOfferLimit = 5.0;
constexpr double kPollLimit = 1.0;
constexpr auto kAnswerPause = std::chrono::seconds(1);
constexpr auto kCandidatePause = std::chrono::milliseconds(500);
constexpr auto kGatherLimit = std::chrono::seconds(10);
constexpr auto kCloseLimit = std::chrono::seconds(2);

std::mutex g_turn_mutex;
std::function<TurnCredentials()> g_turn_source;

TurnCredentials turn_credentials() {
  std::function<TurnCredentials()> source;
  {
    std::lock_guard<std::mutex> lock(g_turn_mutex);
    source = g_turn_source;
  }
  if (source) return source();
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return {env("TURN_USERNAME"), env("TURN_CREDENTIAL")};
}

http::Request make_request(std::string method, std::string url, double limit) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = limit;
  r.read_timeout = 0;
  r.total_timeout = limit;
  return r;
}

// True when `error` is the cancellation of the calling coroutine.
asio::awaitable<bool> is_own_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    if (e.code() != asio::error::operation_aborted) co_return false;
  } catch (...) {
    co_return false;
  }
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

std::optional<std::string> as_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

void set_turn_credentials_source(std::function<TurnCredentials()> source) {
  std::lock_guard<std::mutex> lock(g_turn_mutex);
  g_turn_source = std::move(source);
}

std::vector<IceServer> ice_servers(const TurnCredentials& turn) {
  IceServer stun;
  stun.urls = {std::string("stun:") + kStunHost + ":19302"};
  IceServer relay;
  const std::string host = kTurnHost;
  relay.urls = {"turn:" + host + ":80", "turn:" + host + ":80?transport=tcp", "turn:" + host + ":443",
                "turns:" + host + ":443?transport=tcp"};
  relay.username = turn.first;
  relay.credential = turn.second;
  return {stun, relay};
}

std::pair<std::string, std::string> local_host_info() {
  char name[HOST_NAME_MAX + 1] = {0};
  std::string hostname;
  if (gethostname(name, sizeof name - 1) == 0) hostname = name;
  std::string ip = "unknown";
  if (!hostname.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(hostname.c_str(), nullptr, &hints, &res) == 0 && res) {
      char buf[INET_ADDRSTRLEN] = {0};
      auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) ip = buf;
      freeaddrinfo(res);
    }
  }
  if (hostname.empty()) hostname = "unknown";
  return {hostname, ip};
}

Streamer::Streamer(std::string signaling_url, std::string user_id)
    : signaling_url_(std::move(signaling_url)), user_id_(std::move(user_id)) {}

// --- fields ------------------------------------------------------------------

std::shared_ptr<PeerConnection> Streamer::peer_connection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pc_;
}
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
void Streamer::set_on_command(OnCommand fn, std::shared_ptr<const void> tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_command_ = std::move(fn);
  on_command_tag_ = std::move(tag);
}
std::shared_ptr<const void> Streamer::on_command_tag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return on_command_tag_;
}

std::optional<std::string> Streamer::dataset_name() const { return as_text(dataset_name_value()); }
std::optional<std::string> Streamer::repo_id() const { return as_text(repo_id_value()); }
std::vector<std::string> Streamer::selected_cameras() const {
  const Json v = selected_cameras_value();
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v) out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return out;
}

// --- peer connection -----------------------------------------------------------

asio::awaitable<void> Streamer::create_peer_connection(std::vector<std::string> camera_names) {
  auto ex = co_await asio::this_coro::executor;
  const TurnCredentials turn = turn_credentials();
  auto pc = PeerConnection::create(ex, ice_servers(turn));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pc_ = pc;
  }
  for (const auto& name : camera_names) {
    auto track = std::make_shared<VideoTrack>(name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::find_if(tracks_.begin(), tracks_.end(), [&](const auto& e) { return e.first == name; });
      if (it != tracks_.end()) {
        it->second = track;
      } else {
        tracks_.emplace_back(name, track);
      }
    }
    pc->add_track(track);
  }
  auto channel = pc->create_data_channel("control", true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    channel_ = channel;
  }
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
  const PeerState state = pc->connection_state();
  log_debug(std::string("WebRTC: ") + to_string(state));
  if (state == PeerState::Failed || state == PeerState::Closed) co_await close();
}

// --- control channel -------------------------------------------------------------

void Streamer::on_control_message(const std::string& message) {
  const ControlMessage msg = parse_control_message(message);
  if (msg.kind == ControlMessage::Kind::Invalid) {
    if (message.size() > kMaxControlMessageBytes) {
      // Too long to take, and to repeat whole in the log.
      log_warning("Invalid control message: " + text::escape_for_log(message.substr(0, 200)) + "... (" +
                  std::to_string(message.size()) + " bytes)");
    } else {
      log_warning("Invalid control message: " + text::escape_for_log(message));
    }
    return;
  }
  if (msg.kind == ControlMessage::Kind::Ignored) return;
  log_debug("WebRTC control: received command '" + text::escape_for_log(msg.command) + "'");
  switch (msg.store) {
    case ControlMessage::Store::RepoId:
      set_repo_id(msg.value);
      log_debug("Repo ID set to: " + text::escape_for_log(python_str(msg.value)));
      break;
    case ControlMessage::Store::SelectedCameras:
      set_selected_cameras(msg.value);
      log_debug("Selected cameras set to: " + text::escape_for_log(python_str(msg.value)));
      break;
    case ControlMessage::Store::DatasetName:
      set_dataset_name(msg.value);
      log_debug("Dataset name set to: " + text::escape_for_log(python_str(msg.value)));
      break;
    case ControlMessage::Store::Nothing:
      break;
  }
  queue_->put(msg.command);
  OnCommand callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = on_command_;
  }
  if (callback) {
    try {
      callback(msg.command);
    } catch (const std::exception& e) {
      log_error(std::string("Command callback failed: ") + e.what());
    } catch (...) {
      log_error("Command callback failed");
    }
  }
}

void Streamer::on_control_open(const std::vector<std::string>& camera_names) {
  log_debug("WebRTC control channel opened");
  auto channel = control_channel();
  if (!channel || camera_names.empty()) return;
  try {
    channel->send(camera_names_message(camera_names));
  } catch (const std::exception& e) {
    log_error(std::string("WebRTC: cannot send the camera names: ") + e.what());
  }
}

void Streamer::send_status(const std::string& status, const Json& data) {
  auto channel = control_channel();
  if (!channel || channel->ready_state() != ChannelState::Open) return;
  channel->send(status_message(status, data));
}

bool Streamer::is_connected() const {
  auto pc = peer_connection();
  if (!pc || pc->connection_state() != PeerState::Connected) return false;
  auto channel = control_channel();
  return channel && channel->ready_state() == ChannelState::Open;
}

asio::awaitable<std::optional<std::string>> Streamer::wait_for_command(std::optional<double> timeout) {
  co_return co_await queue_->take(timeout);
}

// --- signalling ------------------------------------------------------------------

asio::awaitable<http::Response> Streamer::request(std::shared_ptr<HttpSession> session, const http::Request& req) {
  if (!session || session->closed.load()) throw std::runtime_error("Session is closed");
  auto job = [req](const std::atomic<bool>& abandoned) {
    return http::perform(req, [&abandoned] { return abandoned.load(); });
  };
  http::Response response = co_await run_on_pool(std::move(job));
  co_return response;
}

asio::awaitable<void> Streamer::connect(std::vector<std::string> camera_names) {
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<HttpSession>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = session;
  }
  co_await create_peer_connection(camera_names);
  auto pc = peer_connection();
  if (!pc) throw AssertionError();
  co_await pc->create_offer_and_set_local(kGatherLimit);
  const std::optional<std::string> local = pc->local_sdp();
  if (!local) throw AssertionError();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    local_sdp_ = *local;
  }
  auto host_job = [](const std::atomic<bool>&) { return local_host_info(); };
  const std::pair<std::string, std::string> host = co_await run_on_pool(std::move(host_job));

  http::Response reply;
  try {
    const http::Request offer = http::post_json(signaling_url_ + "/webrtc/offer",
                                             offer_body(*local, user_id_, host.first, host.second, camera_names),
                                             kOfferLimit);
    reply = co_await request(session, offer);
  } catch (const http::Error& e) {
    if (e.timed_out) throw TimeoutError("Failed to send offer: timed out");
    throw std::runtime_error(std::string("Failed to send offer: ") + e.what());
  }
  // The service takes an offer with 200 only: any other status refuses it.
  if (reply.status != 200) throw std::runtime_error("Failed to send offer: " + std::to_string(reply.status));

  co_await send_candidates_from_sdp(*local);
  running_ = true;
  {
    auto task = Task::spawn(ex, poll_ice_candidates());
    std::lock_guard<std::mutex> lock(mutex_);
    ice_task_ = task;
  }

  std::exception_ptr failure;
  try {
    std::optional<Json> answer = co_await poll_answer();
    if (!answer) throw std::runtime_error("Polling stopped before receiving an answer");
    const Json& sdp = (*answer)["sdp"];
    const Json type = answer_type(*answer);
    if (!sdp.is_string()) throw std::invalid_argument("the answer's \"sdp\" is not text");
    if (!type.is_string()) throw std::invalid_argument("the answer's type is not text");
    auto current = peer_connection();
    if (!current) throw std::runtime_error("the peer connection was closed");
    const std::string sdp_text = sdp.get<std::string>();
    const std::string type_text = type.get<std::string>();
    co_await current->set_remote_description(sdp_text, type_text);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (co_await is_own_cancellation(failure)) std::rethrow_exception(failure);
  running_ = false;
  if (auto task = ice_poll_task()) task->cancel();
  co_await close();
  std::rethrow_exception(failure);
}

asio::awaitable<void> Streamer::send_candidates_from_sdp(std::string sdp) {
  auto session = http_session();
  if (!session) throw AssertionError();
  for (const auto& c : candidates_from_sdp(sdp)) {
    try {
      const http::Request post = http::post_json(signaling_url_ + "/webrtc/ice", candidate_body(user_id_, c), kPollLimit);
      co_await request(session, post);
    } catch (...) {
      log_debug("WebRTC: sending a local candidate failed: " + current_error_text());
    }
    co_await check_cancelled();
  }
}

asio::awaitable<std::optional<Json>> Streamer::poll_answer() {
  auto session = http_session();
  if (!session) throw AssertionError();
  while (running_.load()) {
    try {
      const http::Request poll = make_request("GET", answer_poll_url(signaling_url_, user_id_), kPollLimit);
      http::Response r = co_await request(session, poll);
      if (r.status == 200) {
        if (auto answer = read_answer_reply(r.body)) co_return answer;
      }
    } catch (...) {
      log_debug("WebRTC: polling for the answer failed: " + current_error_text());
    }
    co_await check_cancelled();
    co_await sleep_for(kAnswerPause);
  }
  co_return std::nullopt;
}

std::optional<int> Streamer::mline_for_mid(const std::string& mid) const {
  std::string sdp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sdp = local_sdp_;
  }
  int index = -1;
  std::size_t start = 0;
  while (start < sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    const std::string line = strip(sdp.substr(start, end - start));
    if (line.rfind("m=", 0) == 0) ++index;
    if (line.rfind("a=mid:", 0) == 0 && line.substr(6) == mid && index >= 0) return index;
    start = end + 1;
  }
  return std::nullopt;
}

asio::awaitable<void> Streamer::poll_ice_candidates() {
  auto session = http_session();
  if (!session) throw AssertionError();
  Json cursor = 0;
  while (running_.load() && peer_connection()) {
    try {
      const http::Request poll = make_request("GET", candidate_poll_url(signaling_url_, user_id_, cursor), kPollLimit);
      http::Response r = co_await request(session, poll);
      if (r.status == 200) {
        const CandidateBatch batch = read_candidate_batch(r.body);
        for (const auto& c : batch.candidates) {
          // One candidate the stack cannot use is dropped on its own.
          const auto value = normalise_candidate(c.candidate);
          if (!value) continue;
          std::optional<int> index = c.mline_index;
          if (!index && c.mid) index = mline_for_mid(*c.mid);
          if (!index) continue;
          auto pc = peer_connection();
          if (!pc) break;
          try {
            pc->add_ice_candidate(*index, *value);
          } catch (...) {
            log_debug("WebRTC: a remote candidate was refused: " + current_error_text());
          }
        }
        if (batch.next_since) cursor = *batch.next_since;
      }
    } catch (...) {
      log_debug("WebRTC: polling for candidates failed: " + current_error_text());
    }
    co_await check_cancelled();
    co_await sleep_for(kCandidatePause);
  }
}

asio::awaitable<void> Streamer::close() {
  running_ = false;
  if (auto task = ice_poll_task()) {
    task->cancel();
    co_await task->wait();
    std::lock_guard<std::mutex> lock(mutex_);
    ice_task_.reset();
  }
  if (auto pc = peer_connection()) {
    try {
      co_await pc->close(kCloseLimit);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      log_debug(std::string("WebRTC: closing the peer connection failed: ") + e.what());
    } catch (...) {
      log_debug("WebRTC: closing the peer connection failed: " + current_error_text());
    }
    std::lock_guard<std::mutex> lock(mutex_);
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
    dropped.swap(tracks_);
  }
}

}  // namespace korvane::webrtc
