// The peer connection's side in the core library: the names of its states,
// and the loading of the GStreamer plug-in.
#include "webrtc/gst_plugin.hpp"

#include "common/plugin.hpp"
#include "webrtc/data_channel.hpp"

namespace korvane::webrtc {

// The names follow the browser's connectionState; a value outside the enum falls back to "new".
const char* to_string(PeerState state) {
  switch (state) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  return "new";
}

const char* to_string(ChannelState state) {
  switch (state) {
    case ChannelState::Connecting: return "connecting";
    case ChannelState::Open: return "open";
    case ChannelState::Closing: return "closing";
    case ChannelState::Closed: return "closed";
  }
  // A value outside the enum falls back to "connecting".
  return "connecting";
}

// Defining these destructors out of line here anchors the classes' vtables in this library.
DataChannel::~DataChannel() = default;

PeerConnection::~PeerConnection() = default;

// Looks up the GStreamer plug-in's table and leaves the construction to it; the description names
// the feature for plugin_table.
std::shared_ptr<PeerConnection> PeerConnection::create(Executor ex, const PeerConnectionConfig& config) {
  const auto& plugin =
      plugin_table<GstPlugin>(kGstPluginLibrary, kGstPluginEntry, "the live video link (GStreamer WebRTC)");
  return plugin.create_peer_connection(std::move(ex), config);
}

}  // namespace korvane::webrtc
