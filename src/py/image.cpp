#include "py/image.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "py/runtime.hpp"

namespace korvane::py {

namespace pyb = pybind11;

namespace {

// The buffer view of an image. The last user may be a worker or media thread:
// the view is then handed back to be released by a thread that holds the GIL
// anyway (see release_buffer), so that no thread of ours competes for it.
struct HeldBuffer {
  std::unique_ptr<Py_buffer> view = std::make_unique<Py_buffer>();  // zeroed: no view yet
  HeldBuffer() = default;
  ~HeldBuffer() { release_buffer(std::move(view)); }
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
};

std::string describe_shape(const Py_buffer& v) {
  std::string s = "(";
  for (int i = 0; i < v.ndim; ++i) {
    if (i) s += ", ";
    s += std::to_string(v.shape[i]);
  }
  if (v.ndim == 1) s += ",";
  return s + ")";
}

}  // namespace

ImageRef hold_image(pyb::handle obj) {
  auto held = std::make_shared<HeldBuffer>();
  if (PyObject_GetBuffer(obj.ptr(), held->view.get(), PyBUF_RECORDS_RO) != 0) {
    held->view->obj = nullptr;
    PyErr_Clear();
    throw ValueError("image must be an array with the buffer protocol, got " +
                     std::string(Py_TYPE(obj.ptr())->tp_name));
  }
  const Py_buffer& v = *held->view;
  const std::string format = v.format ? v.format : "B";
  if (v.itemsize != 1 || (format != "B" && format != "=B" && format != "<B" && format != "|B")) {
    throw ValueError("image must be of unsigned 8-bit values (uint8), got format '" + format + "'");
  }
  if (v.ndim != 3 || v.shape[2] != 3 || v.shape[0] <= 0 || v.shape[1] <= 0) {
    throw ValueError("image must have shape (height, width, 3), got " + describe_shape(v));
  }
  // Height and width are ints from here on; a larger one (a broadcast view
  // takes no memory) is refused before any copy is made.
  constexpr Py_ssize_t kMaxSide = std::numeric_limits<int>::max();
  if (v.shape[0] > kMaxSide || v.shape[1] > kMaxSide) {
    throw ValueError("image must be at most " + std::to_string(kMaxSide) + " pixels high and wide, got shape " +
                     describe_shape(v));
  }
  ImageRef ref;
  ref.height = static_cast<int>(v.shape[0]);
  ref.width = static_cast<int>(v.shape[1]);
  const Py_ssize_t packed_row = v.shape[1] * 3;
  if (v.strides[2] != 1 || v.strides[1] != 3 || v.strides[0] < packed_row ||
      v.strides[0] > std::max(kMaxSide, packed_row)) {
    // An unusual layout (a flipped or sliced view, or rows further apart than
    // an int counts when packed ones would not be): the one case that costs a
    // copy, made here so every reader can assume packed rows.
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<size_t>(v.shape[0] * v.shape[1] * 3));
    if (PyBuffer_ToContiguous(pixels->data(), held->view.get(), static_cast<Py_ssize_t>(pixels->size()), 'C') != 0) {
      throw pyb::error_already_set();
    }
    ref.data = pixels->data();
    ref.row_stride = v.shape[1] * 3;
    ref.owner = pixels;
    return ref;
  }
  ref.data = static_cast<const std::uint8_t*>(v.buf);
  ref.row_stride = v.strides[0];
  ref.owner = held;
  return ref;
}

}  // namespace korvane::py
