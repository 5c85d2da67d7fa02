// The camera's RGB as the encoder's I420: BT.601 studio range, U and V
// rounded to the nearest level, Y within libyuv's 0.75 of a level.
#include "webrtc/i420.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

namespace korvane::webrtc {
namespace {

struct Picture {
  int width, height;
  std::vector<std::uint8_t> y, u, v;
  Picture(int w, int h)
      : width(w), height(h), y(w * h), u(((w + 1) / 2) * ((h + 1) / 2)), v(((w + 1) / 2) * ((h + 1) / 2)) {}
  I420Planes planes() { return {y.data(), width, u.data(), (width + 1) / 2, v.data(), (width + 1) / 2}; }
};

Picture convert(const std::vector<std::uint8_t>& rgb, std::ptrdiff_t stride, int w, int h) {
  Picture out(w, h);
  rgb_to_i420(rgb.data(), stride, w, h, out.planes());
  return out;
}

// The exact BT.601 studio-range values.
double exact_y(double r, double g, double b) { return 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255; }
double exact_u(double r, double g, double b) { return 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255; }
double exact_v(double r, double g, double b) { return 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255; }

struct Flat {
  std::uint8_t r, g, b;
  int u, v;
};

void PrintTo(const Flat& c, std::ostream* os) { *os << "rgb(" << +c.r << ", " << +c.g << ", " << +c.b << ")"; }

class FlatColour : public testing::TestWithParam<Flat> {};

// Where a value lies just under a whole level, truncating gives the level
// below: green's U is 53.8, blue's V 109.8.
TEST_P(FlatColour, GivesTheNearestLevels) {
  const Flat c = GetParam();
  const int w = 6, h = 4;
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < w * h; ++i) rgb.insert(rgb.end(), {c.r, c.g, c.b});
  const Picture p = convert(rgb, w * 3, w, h);
  for (std::uint8_t y : p.y) EXPECT_LE(std::abs(y - exact_y(c.r, c.g, c.b)), 0.75);
  for (std::uint8_t u : p.u) EXPECT_EQ(u, c.u);
  for (std::uint8_t v : p.v) EXPECT_EQ(v, c.v);
}

INSTANTIATE_TEST_SUITE_P(Colours, FlatColour,
                         testing::Values(Flat{0, 0, 0, 128, 128}, Flat{255, 255, 255, 128, 128},
                                         Flat{128, 128, 128, 128, 128}, Flat{255, 0, 0, 90, 240},
                                         Flat{0, 255, 0, 54, 34}, Flat{0, 0, 255, 240, 110},
                                         Flat{30, 200, 90, 105, 61}));

// A noisy picture of odd size (its last chroma row and column cover one
// pixel row or column), packed and with padded rows: every U and V is the
// exact value of its pixels' mean, rounded; the padding is never read.
TEST(RgbToI420, ChromaIsTheRoundedMeanOfItsPixels) {
  const int w = 9, h = 7;
  std::mt19937 rng(7);
  std::vector<std::uint8_t> packed(w * h * 3);
  for (auto& x : packed) x = static_cast<std::uint8_t>(rng());
  const std::ptrdiff_t stride = w * 3 + 5;
  std::vector<std::uint8_t> padded(stride * h, 0xff);
  for (int row = 0; row < h; ++row) std::copy_n(&packed[row * w * 3], w * 3, &padded[row * stride]);

  const Picture a = convert(packed, w * 3, w, h);
  const Picture b = convert(padded, stride, w, h);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.u, b.u);
  EXPECT_EQ(a.v, b.v);
  {
    // Rows 1.2 GB apart (a view into a huge image): untouched pages of a
    // sparse mapping, but each row must still be read from its own place.
    const std::ptrdiff_t far = 1'200'000'003;
    const std::size_t size = static_cast<std::size_t>(far) * (h - 1) + w * 3;
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* rows = static_cast<std::uint8_t*>(map);
    for (int row = 0; row < h; ++row) std::copy_n(&packed[row * w * 3], w * 3, rows + row * far);
    Picture c(w, h);
    rgb_to_i420(rows, far, w, h, c.planes());
    munmap(map, size);
    EXPECT_EQ(a.y, c.y);
    EXPECT_EQ(a.u, c.u);
    EXPECT_EQ(a.v, c.v);
  }

  const int cw = (w + 1) / 2;
  for (int i = 0; i < (h + 1) / 2; ++i) {
    for (int j = 0; j < cw; ++j) {
      double r = 0, g = 0, bl = 0;
      int n = 0;
      for (int row = 2 * i; row < std::min(h, 2 * i + 2); ++row) {
        for (int col = 2 * j; col < std::min(w, 2 * j + 2); ++col, ++n) {
          const std::uint8_t* px = &packed[(row * w + col) * 3];
          r += px[0];
          g += px[1];
          bl += px[2];
        }
      }
      const double u = exact_u(r / n, g / n, bl / n), v = exact_v(r / n, g / n, bl / n);
      EXPECT_LE(std::abs(a.u[i * cw + j] - u), 0.51) << "U at " << i << "," << j;
      EXPECT_LE(std::abs(a.v[i * cw + j] - v), 0.51) << "V at " << i << "," << j;
    }
  }
  for (int i = 0; i < w * h; ++i) {
    const std::uint8_t* px = &packed[i * 3];
    EXPECT_LE(std::abs(a.y[i] - exact_y(px[0], px[1], px[2])), 0.75) << "Y at " << i;
  }
}

}  // namespace
}  // namespace korvane::webrtc
