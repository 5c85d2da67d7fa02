// An RGB image held by reference: H x W x 3 bytes, pixel stride 3, channel
// stride 1, rows `row_stride` bytes apart. Readable on any thread without the
// GIL; `owner` keeps the pixels alive (for a Python array, the last ImageRef
// to go hands its buffer view back to be released by a thread that holds the
// GIL anyway: see py/image.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvane {

struct ImageRef {
  const std::uint8_t* data = nullptr;
  int height = 0;
  int width = 0;
  std::ptrdiff_t row_stride = 0;
  std::shared_ptr<const void> owner;

  explicit operator bool() const { return data != nullptr; }
  const std::uint8_t* row(int y) const { return data + static_cast<std::ptrdiff_t>(y) * row_stride; }
};

}  // namespace korvane
