// A WebRTC peer connection on GStreamer's webrtcbin: send-only VP8 video
// tracks, data channels, offer and answer. The media pump (media_pump.hpp)
// feeds the tracks and watches consent; the ICE servers and data channels
// have files of their own.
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

// The process-wide stand-in for ICE consent freshness: after `failures`
// missed checks at `interval` seconds without RTCP from the browser, a
// connected peer connection counts as failed. failures <= 0 turns it off.
void set_consent_check(int failures, double interval_seconds);
int consent_failures();
double consent_interval();

struct SignalContext;
struct PeerConnectionCallbacks;

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

// The browser's connectionState names: "new", "connecting", "connected",
// "disconnected", "failed", "closed".
const char* to_string(PeerState state);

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
  asio::awaitable<void> create_offer_and_set_local(SteadyClock::duration gather_limit);
  std::optional<std::string> local_sdp() const;
  // Throws std::invalid_argument for a type the stack does not know and
  // std::runtime_error when the description is refused.
  asio::awaitable<void> set_remote_description(const std::string& sdp, const std::string& type);
  // Hands one remote candidate ("candidate:...") to ICE.
  void add_ice_candidate(int mline_index, const std::string& candidate);

  PeerState connection_state() const;

  // Stops the media and the pipeline. Waits at most `limit`; the close goes on
  // in the background after that. Safe to call again and concurrently.
  asio::awaitable<void> close(SteadyClock::duration limit);

 struct Impl;

 private:
  friend struct PeerConnectionCallbacks;
  friend void run_media_pump(Impl* impl, const std::shared_ptr<SignalContext>& ctx);
  explicit PeerConnection(Executor ex);
  void post(std::function<void()> fn);

  Executor ex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::webrtc
