#include "webrtc/py_frame.hpp"

#include "py/image.hpp"
#include "py/runtime.hpp"

namespace korvane::webrtc {

TrackFrame track_frame(pybind11::handle frame) {
  // The caller hands over its next image: the images the media threads are
  // done with go back now, on its thread.
  py::release_handed_back();
  TrackFrame f;
  f.image = py::hold_image(frame);
  f.source = py::share(pybind11::reinterpret_borrow<pybind11::object>(frame));
  return f;
}

}  // namespace korvane::webrtc
