// A WebRTC data channel of a peer connection.
#pragma once

#include <string>
#include <utility>

namespace korvane::webrtc {

enum class ChannelState { Connecting, Open, Closing, Closed };

// "connecting", "open", "closing" or "closed": the browser's readyState.
const char* to_string(ChannelState state);

class DataChannel {
 public:
  virtual ~DataChannel();
  const std::string& label() const { return label_; }
  virtual ChannelState ready_state() const = 0;
  // Queues one text message; throws std::runtime_error when the channel
  // refuses it. Call without the GIL.
  virtual void send(const std::string& text) = 0;

 protected:
  explicit DataChannel(std::string label) : label_(std::move(label)) {}

 private:
  std::string label_;
};

}  // namespace korvane::webrtc
