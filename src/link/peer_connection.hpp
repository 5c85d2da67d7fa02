// A WebRTC peer connection on GStreamer's webrtcbin: send-only VP8 video
// tracks fed from VideoTrack slots at the track rate, data channels, offer
// and answer, and a watch on the browser's RTCP that stands in for ICE
// consent freshness (webrtcbin has none).
#pragma once

#include <asio.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/async.hpp"
#include "link/video_track.hpp"

namespace korvane::link {

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port[?transport=tcp]", "turns:..."
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

// The process-wide stand-in for ICE consent freshness: after `failures`
// missed checks at `interval` seconds without RTCP from the browser, a
// connected peer connection counts as failed. failures <= 0 turns it off.
void set_consent_check(int failures, double interval_seconds);
int consent_failures();
double consent_interval();

// The turn(s)://user:pass@host:port[?transport=tcp] form webrtcbin takes, with
// user and credential percent-encoded; nullopt for a URL of another scheme or
// when either credential is absent.
std::optional<std::string> turn_uri(const std::string& url, const std::optional<std::string>& username,
                                    const std::optional<std::string>& credential);
// stun://host:port for a "stun:host:port" URL.
std::optional<std::string> stun_uri(const std::string& url);

class PeerConnection;
struct SignalContext;
struct PeerConnectionCallbacks;

class DataChannel {
 public:
  ~DataChannel();
  const std::string& label() const { return label_; }
  // "connecting", "open", "closing" or "closed".
  std::string ready_state() const;
  // Queues one text message; throws std::runtime_error when the channel
  // refuses it. Call without the GIL.
  void send(const std::string& text);

 private:
  friend class PeerConnection;
  DataChannel(void* channel, std::string label) : channel_(channel), label_(std::move(label)) {}
  void* channel_;  // GstWebRTCDataChannel*, one reference
  std::string label_;
  std::atomic<bool> closed_{false};
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  struct Handlers {
    std::function<void()> on_state_change;              // connectionState changed
    std::function<void(std::string)> on_message;       // text (or bytes) on the data channel
    std::function<void()> on_open;                      // data channel open
  };

  // A new peer connection whose events are handed to `ex`.
  static std::shared_ptr<PeerConnection> create(Executor ex, const std::vector<IceServer>& ice_servers);
  ~PeerConnection();

  // Adds a send-only video track fed from `track`.
  void add_track(std::shared_ptr<VideoTrack> track);
  // Creates the data channel (after the tracks): starts the pipeline first.
  std::shared_ptr<DataChannel> create_data_channel(const std::string& label, bool ordered);
  // Handlers run on the executor; set them before any event can come.
  void set_handlers(Handlers handlers);

  // createOffer + setLocalDescription, then waits (at most gather_limit) for
  // ICE gathering to complete, so the local description lists the candidates.
  asio::awaitable<void> create_offer_and_set_local(Clock::duration gather_limit);
  std::optional<std::string> local_sdp() const;
  // Throws std::invalid_argument for a type the stack does not know and
  // std::runtime_error when the description is refused.
  asio::awaitable<void> set_remote_description(const std::string& sdp, const std::string& type);
  // Hands one remote candidate ("candidate:...") to ICE.
  void add_ice_candidate(int mline_index, const std::string& candidate);

  // "new", "connecting", "connected", "disconnected", "failed" or "closed".
  std::string connection_state() const;

  // Stops the media and the pipeline. Waits at most `limit`; the close goes on
  // in the background after that. Safe to call again and concurrently.
  asio::awaitable<void> close(Clock::duration limit);

 struct Impl;

 private:
  friend struct PeerConnectionCallbacks;
  friend void run_media_pump(Impl* impl, const std::shared_ptr<SignalContext>& ctx);
  explicit PeerConnection(Executor ex);
  void post(std::function<void()> fn);

  Executor ex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::link
