// The playout-delay RTP header extension with a minimum of 0 and a maximum of
// 100 ms: asks the browser to show each frame as soon as it is decoded rather
// than smooth the playout (Chromium then composes the newest frame at every
// display refresh), leaving it room to absorb a jittery network. A maximum of
// 0 measured the same here, but Chromium then reports display times that
// stray by whole display refreshes.
#pragma once

#include <gst/gst.h>

namespace korvane::webrtc {

inline constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// A new header extension element (one reference) with this id.
GstElement* make_playout_delay_extension(guint id);

}  // namespace korvane::webrtc
