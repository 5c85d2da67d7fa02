// A WebRTC peer connection: send-only VP8 video tracks, data channels, offer
// and answer. The implementation, on GStreamer's webrtcbin, lives in the
// GStreamer plug-in (webrtc/gst_plugin.hpp), loaded by the first create(); the
// media pump (media_pump.hpp) feeds the tracks and watches consent; the ICE
// servers and data channels have files of their own.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/clock.hpp"
#include "webrtc/data_channel.hpp"
#include "webrtc/ice_servers.hpp"
#include "webrtc/video_track.hpp"

namespace korvane::webrtc {

// What a peer connection is made with.
struct PeerConnectionConfig {
  std::vector<IceServer> ice_servers;
  // The stand-in for ICE consent freshness: after consent_failures missed
  // checks at consent_interval seconds without RTCP from the browser, a
  // connected peer connection counts as failed. 0 or less turns it off.
  int consent_failures = 0;
  double consent_interval = 2.0;
};

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

// The browser's connectionState names: "new", "connecting", "connected",
// "disconnected", "failed", "closed".
const char* to_string(PeerState state);

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  struct Handlers {
    std::function<void()> on_state_change;        // connectionState changed
    std::function<void(std::string)> on_message;  // text (or bytes) on the data channel
    std::function<void()> on_open;                // data channel open
  };

  // A new peer connection whose events are handed to `ex`. Throws
  // std::runtime_error when GStreamer (or its WebRTC plug-ins) cannot be loaded.
  static std::shared_ptr<PeerConnection> create(Executor ex, const PeerConnectionConfig& config);
  virtual ~PeerConnection();

  // Adds a send-only video track fed from `track`; only before start().
  virtual void add_track(std::shared_ptr<VideoTrack> track) = 0;
  // Starts the media: the tracks' pulls begin. Once; later calls do nothing.
  virtual void start() = 0;
  // Creates a data channel; only after start().
  virtual std::shared_ptr<DataChannel> create_data_channel(const std::string& label, bool ordered) = 0;
  // Handlers run on the executor; set them before any event can come.
  virtual void set_handlers(Handlers handlers) = 0;

  // createOffer + setLocalDescription, then waits (at most gather_limit) for
  // ICE gathering to complete, so the local description lists the candidates.
  virtual asio::awaitable<void> create_offer_and_set_local(SteadyClock::duration gather_limit) = 0;
  virtual std::optional<std::string> local_sdp() const = 0;
  // Throws std::invalid_argument for a type the stack does not know and
  // std::runtime_error when the description is refused.
  virtual asio::awaitable<void> set_remote_description(const std::string& sdp, const std::string& type) = 0;
  // Hands one remote candidate ("candidate:...") to ICE.
  virtual void add_ice_candidate(int mline_index, const std::string& candidate) = 0;

  virtual PeerState connection_state() const = 0;

  // Stops the media and the pipeline. Waits at most `limit`; the close goes on
  // in the background after that. Safe to call again and concurrently.
  virtual asio::awaitable<void> close(SteadyClock::duration limit) = 0;

 protected:
  PeerConnection() = default;
};

}  // namespace korvane::webrtc
