// The media pump of a peer connection: a thread that sends each track's
// newest image at the track rate, and the stand-in for ICE consent freshness
// that watches the browser's RTCP (PeerConnectionConfig, peer_connection.hpp).
#pragma once

#include <gst/video/video-info.h>

#include <memory>
#include <optional>

#include "webrtc/gst_impl.hpp"

namespace korvane::webrtc {

// The widest and highest picture VP8 carries (14 bits a side).
inline constexpr int kMaxVp8Side = 16383;

// The pictures the pump sends for w x h images (I420); none where VP8 cannot
// carry the size or it does not fit in memory sizes.
std::optional<GstVideoInfo> i420_info(int w, int h);

// Sets an appsrc's caps to the pictures of `info`.
void set_picture_caps(GstElement* appsrc, const GstVideoInfo& info);

// Adds the send branch of a video track to the pipeline, linked to a new
// send-only transceiver of webrtcbin; `index` counts the tracks added before.
Branch add_video_branch(GstElement* pipeline, GstElement* webrtc, std::shared_ptr<VideoTrack> track, int index);

// The media thread's body: runs until impl->pump_stop is set.
void run_media_pump(GstPeerConnection::Impl* impl, const ContextRef& ctx);

}  // namespace korvane::webrtc
