// The playout-delay RTP header extension with a minimum and a maximum of 0:
// asks the browser to show each frame as soon as it is decoded, without a
// smoothing delay (and, in Chromium, to compose the newest frame at every
// display refresh).
#pragma once

#include <gst/gst.h>

namespace korvane::webrtc {

inline constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// A new header extension element (one reference) with this id.
GstElement* make_playout_delay_extension(guint id);

}  // namespace korvane::webrtc
