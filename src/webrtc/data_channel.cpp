#include "webrtc/data_channel.hpp"

#define GST_USE_UNSTABLE_API 1
#include <gst/webrtc/webrtc.h>

#include <stdexcept>

namespace korvane::webrtc {

const char* to_string(ChannelState state) {
  switch (state) {
    case ChannelState::Connecting: return "connecting";
    case ChannelState::Open: return "open";
    case ChannelState::Closing: return "closing";
    case ChannelState::Closed: return "closed";
  }
  return "connecting";
}

namespace {

ChannelState channel_state(GstWebRTCDataChannelState s) {
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return ChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return ChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return ChannelState::Closed;
    default: return ChannelState::Connecting;
  }
}

}  // namespace

DataChannel::~DataChannel() {
  if (channel_) g_object_unref(channel_);
}

ChannelState DataChannel::ready_state() const {
  if (closed_.load()) return ChannelState::Closed;
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel_, "ready-state", &s, nullptr);
  return channel_state(s);
}

void DataChannel::send(const std::string& text) {
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(static_cast<GstWebRTCDataChannel*>(channel_), text.c_str(), &err)) {
    std::string msg = err && err->message ? err->message : "the data channel refused the message";
    if (err) g_error_free(err);
    throw std::runtime_error(msg);
  }
}

}  // namespace korvane::webrtc
