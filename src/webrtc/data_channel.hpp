// A WebRTC data channel of a peer connection.
#pragma once

#include <atomic>
#include <string>

namespace korvane::webrtc {

class PeerConnection;

enum class ChannelState { Connecting, Open, Closing, Closed };

// "connecting", "open", "closing" or "closed": the browser's readyState.
const char* to_string(ChannelState state);

class DataChannel {
 public:
  ~DataChannel();
  const std::string& label() const { return label_; }
  ChannelState ready_state() const;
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

}  // namespace korvane::webrtc
