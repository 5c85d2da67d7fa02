// JPEG encoding of camera images with libjpeg-turbo, straight from the RGB
// pixels (no colour-order copy).
#pragma once

#include <string>

#include "common/image.hpp"

namespace korvane::recording {

// Encodes the image as a baseline JFIF file: quality 95 with the standard
// quantisation and Huffman tables, YCbCr with 4:2:0 chroma subsampling, rows
// read in place at `row_stride`. Throws std::runtime_error with libjpeg's
// message for an image it cannot take (no pixels, a side of 0 or above
// 65500).
std::string encode_jpeg(const ImageRef& image);

}  // namespace korvane::recording
