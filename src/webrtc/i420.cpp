#include "webrtc/i420.hpp"

#include <libyuv/convert.h>

#include <limits>

namespace korvane::webrtc {

namespace {

// U and V in 16-bit fixed point, from the sums of R, G and B over four pixels
// (so each weight is the BT.601 one times 2^14). Each row's weights sum to 0:
// a grey is exactly 128. The result stays within 16..240 for any pixels, so
// it needs no clamp.
constexpr int kUr = -2428, kUg = -4768, kUb = 7196;
constexpr int kVr = 7196, kVg = -6026, kVb = -1170;
constexpr int kOffset = (128 << 16) + (1 << 15);  // 128, and a half for rounding

inline std::uint8_t chroma(int wr, int wg, int wb, int r, int g, int b) {
  return static_cast<std::uint8_t>((wr * r + wg * g + wb * b + kOffset) >> 16);
}

}  // namespace

void rgb_to_i420(const std::uint8_t* rgb, std::ptrdiff_t stride, int width, int height, const I420Planes& out) {
  // Y from libyuv (rounded, SIMD). Its U and V are truncated, which leaves
  // every colour on the page half a level off (green up, red and blue down):
  // they are worked out again below, rounded.
  if (stride <= std::numeric_limits<int>::max() / 2) {
    libyuv::RAWToI420(rgb, static_cast<int>(stride), out.y, out.y_stride, out.u, out.u_stride, out.v, out.v_stride,
                      width, height);
  } else {
    // libyuv steps two rows at a time in an int: rows this far apart (a view
    // into a huge image) go one at a time, each in the right place.
    for (int row = 0; row < height; ++row) {
      libyuv::RAWToI420(rgb + row * stride, static_cast<int>(stride),
                        out.y + static_cast<std::ptrdiff_t>(row) * out.y_stride, out.y_stride,
                        out.u + static_cast<std::ptrdiff_t>(row / 2) * out.u_stride, out.u_stride,
                        out.v + static_cast<std::ptrdiff_t>(row / 2) * out.v_stride, out.v_stride, width, 1);
    }
  }
  const int pairs = width / 2;
  for (int i = 0; i < height / 2 + height % 2; ++i) {
    const std::uint8_t* a = rgb + 2 * i * stride;
    const std::uint8_t* b = 2 * i + 1 < height ? a + stride : a;
    std::uint8_t* u = out.u + static_cast<std::ptrdiff_t>(i) * out.u_stride;
    std::uint8_t* v = out.v + static_cast<std::ptrdiff_t>(i) * out.v_stride;
    for (int j = 0; j < pairs; ++j) {
      const std::uint8_t* p = a + 6 * j;
      const std::uint8_t* q = b + 6 * j;
      const int r = p[0] + p[3] + q[0] + q[3];
      const int g = p[1] + p[4] + q[1] + q[4];
      const int bl = p[2] + p[5] + q[2] + q[5];
      u[j] = chroma(kUr, kUg, kUb, r, g, bl);
      v[j] = chroma(kVr, kVg, kVb, r, g, bl);
    }
    if (width % 2) {
      const std::uint8_t* p = a + 6 * pairs;
      const std::uint8_t* q = b + 6 * pairs;
      const int r = 2 * (p[0] + q[0]), g = 2 * (p[1] + q[1]), bl = 2 * (p[2] + q[2]);
      u[pairs] = chroma(kUr, kUg, kUb, r, g, bl);
      v[pairs] = chroma(kVr, kVg, kVb, r, g, bl);
    }
  }
}

}  // namespace korvane::webrtc
