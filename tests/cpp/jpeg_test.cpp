// The JPEG encoder of the upload path, checked by decoding its output with
// libjpeg: colours, orientation, row strides, tables and subsampling.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "recording/jpeg.hpp"

namespace {

using korvane::ImageRef;
using korvane::recording::encode_jpeg;

struct Rgb {
  int r, g, b;
};

// Four quadrants of distinct colours on a wide image, so that a swap of
// channels, a mirror or a flip each shows up.
constexpr Rgb kTopLeft{230, 20, 20}, kTopRight{20, 200, 40}, kBottomLeft{30, 40, 220}, kBottomRight{240, 230, 30};

Rgb quadrant_colour(int y, int x, int h, int w) {
  if (y < h / 2) return x < w / 2 ? kTopLeft : kTopRight;
  return x < w / 2 ? kBottomLeft : kBottomRight;
}

// Fills an h x w image into a buffer whose rows are `stride` bytes apart.
std::vector<std::uint8_t> quadrants(int h, int w, std::ptrdiff_t stride) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(stride) * h, 0x55);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = quadrant_colour(y, x, h, w);
      std::uint8_t* p = buf.data() + y * stride + 3 * x;
      p[0] = static_cast<std::uint8_t>(c.r);
      p[1] = static_cast<std::uint8_t>(c.g);
      p[2] = static_cast<std::uint8_t>(c.b);
    }
  }
  return buf;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::vector<int> luma_row0, chroma_row0;  // first rows of the quantisation tables
  int samp[3][2] = {};
};

void decode_error(j_common_ptr cinfo) {
  char msg[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, msg);
  throw std::runtime_error(msg);  // only in this test; the encoder itself never throws through libjpeg
}

Decoded decode(const std::string& jpeg) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  err.error_exit = decode_error;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  Decoded d;
  for (int i = 0; i < 8; ++i) {
    d.luma_row0.push_back(cinfo.quant_tbl_ptrs[0]->quantval[i]);
    d.chroma_row0.push_back(cinfo.quant_tbl_ptrs[1]->quantval[i]);
  }
  for (int c = 0; c < 3 && c < cinfo.num_components; ++c) {
    d.samp[c][0] = cinfo.comp_info[c].h_samp_factor;
    d.samp[c][1] = cinfo.comp_info[c].v_samp_factor;
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  d.width = static_cast<int>(cinfo.output_width);
  d.height = static_cast<int>(cinfo.output_height);
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = d.rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * d.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return d;
}

class JpegLayout : public ::testing::TestWithParam<std::ptrdiff_t> {};  // extra bytes per row

TEST_P(JpegLayout, ColoursAndOrientationSurvive) {
  const int h = 48, w = 80;
  const std::ptrdiff_t stride = 3 * w + GetParam();
  auto pixels = quadrants(h, w, stride);
  ImageRef ref;
  ref.data = pixels.data();
  ref.height = h;
  ref.width = w;
  ref.row_stride = stride;
  const std::string jpeg = encode_jpeg(ref);
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), std::string("\xff\xd8"));
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), std::string("\xff\xd9"));
  const Decoded d = decode(jpeg);
  ASSERT_EQ(d.width, w);
  ASSERT_EQ(d.height, h);
  // Sample away from the quadrant borders, where 4:2:0 blurs the colours.
  for (int y : {6, h / 2 - 6, h / 2 + 6, h - 6}) {
    for (int x : {6, w / 2 - 8, w / 2 + 8, w - 6}) {
      const Rgb want = quadrant_colour(y, x, h, w);
      const std::uint8_t* p = d.rgb.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      EXPECT_NEAR(p[0], want.r, 6) << "y=" << y << " x=" << x;
      EXPECT_NEAR(p[1], want.g, 6) << "y=" << y << " x=" << x;
      EXPECT_NEAR(p[2], want.b, 6) << "y=" << y << " x=" << x;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Strides, JpegLayout, ::testing::Values(0, 3, 64));

TEST(Jpeg, QualityNinetyFiveStandardTablesAndFourTwoZero) {
  auto pixels = quadrants(16, 16, 48);
  ImageRef ref;
  ref.data = pixels.data();
  ref.height = 16;
  ref.width = 16;
  ref.row_stride = 48;
  const Decoded d = decode(encode_jpeg(ref));
  // The first rows of the standard luminance and chrominance tables scaled to quality 95.
  EXPECT_EQ(d.luma_row0, (std::vector<int>{2, 1, 1, 2, 2, 4, 5, 6}));
  EXPECT_EQ(d.chroma_row0, (std::vector<int>{2, 2, 2, 5, 10, 10, 10, 10}));
  EXPECT_EQ(d.samp[0][0], 2);
  EXPECT_EQ(d.samp[0][1], 2);
  for (int c : {1, 2}) {
    EXPECT_EQ(d.samp[c][0], 1);
    EXPECT_EQ(d.samp[c][1], 1);
  }
}

TEST(Jpeg, LargeImageGrowsTheOutput) {
  // Noise compresses badly: the output outgrows the buffer guessed from the
  // thread's last file, a small one here.
  const int h = 64, w = 64;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(h) * w * 3, 128);
  ImageRef ref;
  ref.data = pixels.data();
  ref.height = h;
  ref.width = w;
  ref.row_stride = 3 * w;
  ASSERT_LT(encode_jpeg(ref).size(), 2048u);
  std::uint32_t s = 12345;
  for (auto& v : pixels) v = static_cast<std::uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
  const std::string jpeg = encode_jpeg(ref);
  EXPECT_GT(jpeg.size(), static_cast<std::size_t>(h) * w);
  const Decoded d = decode(jpeg);
  EXPECT_EQ(d.width, w);
  EXPECT_EQ(d.height, h);
}

TEST(Jpeg, ImagesTheEncoderCannotTakeThrow) {
  std::vector<std::uint8_t> row(3 * 70000, 0);
  ImageRef too_wide;
  too_wide.data = row.data();
  too_wide.height = 1;
  too_wide.width = 70000;
  too_wide.row_stride = 3 * 70000;
  EXPECT_THROW(encode_jpeg(too_wide), std::runtime_error);
  ImageRef empty = too_wide;
  empty.width = 0;
  EXPECT_THROW(encode_jpeg(empty), std::runtime_error);
  EXPECT_THROW(encode_jpeg(ImageRef{}), std::runtime_error);
}

}  // namespace
