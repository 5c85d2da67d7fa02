// GStreamer for the peer connection: started once per process, its own
// warnings routed to our debug log, elements made with a clear error.
#pragma once

#include <gst/gst.h>

#include <cstdint>

namespace korvane::webrtc {

// Initialises GStreamer once; throws std::runtime_error when it cannot start.
void ensure_gst();

// A new element of `factory`; std::runtime_error when the plug-in is missing.
GstElement* make_element(const char* factory, const char* name = nullptr);

// The steady clock in nanoseconds.
std::int64_t now_ns();

}  // namespace korvane::webrtc
