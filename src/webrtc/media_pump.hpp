// The media pump of a peer connection: a thread that sends each track's
// newest image at the track rate, and the stand-in for ICE consent freshness
// that watches the browser's RTCP (PeerConnectionConfig, peer_connection.hpp).
#pragma once

#include <memory>

#include "webrtc/gst_impl.hpp"

namespace korvane::webrtc {

// Sets an appsrc's caps to the pictures the pump sends for w x h images.
void set_picture_caps(GstElement* appsrc, int w, int h);

// The media thread's body: runs until impl->pump_stop is set.
void run_media_pump(GstPeerConnection::Impl* impl, const ContextRef& ctx);

}  // namespace korvane::webrtc
