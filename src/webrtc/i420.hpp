// Camera RGB into the encoder's I420 pictures: BT.601 studio range, what the
// browser assumes of VP8.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::webrtc {

struct I420Planes {
  std::uint8_t* y;
  int y_stride;
  std::uint8_t* u;
  int u_stride;
  std::uint8_t* v;
  int v_stride;
};

// Converts a width x height RGB image (rows `stride` bytes apart, at most an
// int's worth) into I420.
// U and V are those of the mean of their 2x2 pixels (of the pixels there are,
// on an odd last row or column), rounded to the nearest level; Y is within
// 0.75 of a level of its exact value, and as often above as below.
void rgb_to_i420(const std::uint8_t* rgb, std::ptrdiff_t stride, int width, int height, const I420Planes& out);

}  // namespace korvane::webrtc
