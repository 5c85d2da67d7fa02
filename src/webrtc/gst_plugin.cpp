// The peer connection's side in the core library: the names of its states,
// the consent check settings, and the loading of the GStreamer plug-in.
#include "webrtc/gst_plugin.hpp"

#include <atomic>

#include "common/plugin.hpp"
#include "webrtc/data_channel.hpp"

namespace korvane::webrtc {

namespace {

// The consent-check settings live in atomics, so any thread can set or read them without a lock.
// They hold 0 and 2.0 until set_consent_check is called.
std::atomic<int> g_consent_failures{0};
std::atomic<double> g_consent_interval{2.0};

}  // namespace

// The two values are stored one after the other, not as a single unit.
void set_consent_check(int failures, double interval_seconds) {
  g_consent_failures.store(failures);
  g_consent_interval.store(interval_seconds);
}
int consent_failures() { return g_consent_failures.load(); }
double consent_interval() { return g_consent_interval.load(); }

// The return after the switch handles a value outside the enumerators, for example one cast from
// an int, by naming it "new".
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
  // Like the return above, a value outside the enumerators is named "connecting".
  return "connecting";
}

DataChannel::~DataChannel() = default;

PeerConnection::~PeerConnection() = default;

// The plug-in table is found by the library and entry names from gst_plugin.hpp. The vector of ICE
// servers is converted into the PeerConnectionConfig that the plug-in's factory takes.
std::shared_ptr<PeerConnection> PeerConnection::create(Executor ex, const std::vector<IceServer>& ice_servers) {
  const auto& plugin = plugin_table<GstPlugin>(kGstPluginLibrary, kGstPluginEntry, "the live video link (GStreamer WebRTC)");
  return plugin.create_peer_connection(std::move(ex), ice_servers);
}

}  // namespace korvane::webrtc
