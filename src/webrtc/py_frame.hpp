// Images handed to the live tracks from Python.
#pragma once

#include <pybind11/pybind11.h>

#include "webrtc/video_track.hpp"

namespace korvane::webrtc {

// The track's frame for a Python image: its pixels held by reference (no
// copy) and the very object, which the track gives back as `latest_frame`.
// ValueError for anything but H x W x 3 uint8. GIL held.
TrackFrame track_frame(pybind11::handle frame);

}  // namespace korvane::webrtc
