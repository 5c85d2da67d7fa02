/*
 * Wraps a GObject data channel behind the DataChannel interface. Sends and state reads run under
 * mutex_. release drops the GObject reference at most once, and from then on the channel reads as
 * closed and a send throws. closed_ is read atomically without the lock, so a channel marked
 * closed reports Closed without touching the GObject.
 */
#include "webrtc/gst_impl.hpp"

#include <stdexcept>

namespace korvane::webrtc {

namespace {

ChannelState channel_state(GstWebRTCDataChannelState s) {
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return ChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return ChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return ChannelState::Closed;
    // Any other state, connecting included, maps to Connecting.
    default: return ChannelState::Connecting;
  }
}

}  // namespace

GstDataChannel::~GstDataChannel() { release(); }

void GstDataChannel::release() {
  void* channel = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // The pointer is swapped out under the lock and unreffed after it, so a second release finds
    // null and unrefs nothing.
    std::swap(channel, channel_);
  }
  if (channel) g_object_unref(channel);
}

ChannelState GstDataChannel::ready_state() const {
  if (closed_.load()) return ChannelState::Closed;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!channel_) return ChannelState::Closed;
  // Starts as connecting so a value is defined before g_object_get fills it.
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel_, "ready-state", &s, nullptr);
  return channel_state(s);
}

void GstDataChannel::send(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock is held for the whole send, so release cannot drop the object in the middle of it.
  if (!channel_) throw std::runtime_error("the data channel is closed");
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(static_cast<GstWebRTCDataChannel*>(channel_), text.c_str(), &err)) {
    std::string msg = err && err->message ? err->message : "the data channel refused the message";
    if (err) g_error_free(err);
    throw std::runtime_error(msg);
  }
}

}  // namespace korvane::webrtc
