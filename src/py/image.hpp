// Images handed over from Python (numpy arrays from the robot library).
#pragma once

#include <pybind11/pybind11.h>

#include "common/image.hpp"

namespace korvane::py {

// Takes a reference to obj and a read-only buffer view of it, checked to be
// H x W x 3 unsigned 8-bit (format "B"), H and W > 0; anything else raises
// ValueError naming what is wrong. Packed rows (pixel stride 3, channel
// stride 1, any row stride) are not copied; any other layout is copied once.
// Call with the GIL held. When the last copy of the returned ImageRef is
// dropped, the view (and with it the reference) is released at once on a
// thread that holds the GIL, or else handed back (see release_handed_back).
ImageRef hold_image(pybind11::handle obj);

}  // namespace korvane::py
