// The VP8 encoder of a camera's track, as the send branch uses it
// (video_branch.cpp): its settings, and the durations that keep the frame
// rate it reads even (frame_times.hpp).
#pragma once

#include <gst/gst.h>

namespace korvane::webrtc {

// The bit rate a track's encoder aims at, bit/s.
inline constexpr int kTargetBitrate = 1000000;

// A new vp8enc (floating) with the track's settings. Every frame that reaches
// it is given the duration that ends it one frame period after the frame
// before (EncoderClock), whatever its time stamp.
GstElement* make_vp8_encoder();

}  // namespace korvane::webrtc
