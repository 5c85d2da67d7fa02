// The boundary of the GStreamer plug-in (libkorvane_gst.so): the peer
// connection on webrtcbin and its data channels, loaded by the first
// PeerConnection::create (the first live link).
#pragma once

#include <memory>
#include <vector>

#include "webrtc/peer_connection.hpp"

namespace korvane::webrtc {

struct GstPlugin {
  std::shared_ptr<PeerConnection> (*create_peer_connection)(Executor ex, const PeerConnectionConfig& config);
};

inline constexpr const char* kGstPluginLibrary = "korvane_gst";
inline constexpr const char* kGstPluginEntry = "korvane_gst_plugin";

}  // namespace korvane::webrtc
