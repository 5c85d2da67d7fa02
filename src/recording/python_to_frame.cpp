/*
 * Reads a logged observation, action list, fps and robot type into a Frame. python_to_frame
 * converts the action and the optional fields, then hands each observation item to read_entry,
 * which routes timestamp, state and image-column keys and ignores the rest. Conversion problems
 * are recorded in the frame: the first general one in frame.error, state ones in state_problem,
 * and image ones on their image. Numbers come through PyFloat_AsDouble or the buffer protocol,
 * with numpy's astype for layouts read_numbers cannot take.
 */
#include "recording/python_to_frame.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/image_keys.hpp"
#include "py/image.hpp"
#include "py/values.hpp"

namespace korvane::recording {

namespace pyb = pybind11;

namespace {

std::string text_of(pyb::handle obj) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (!data) throw pyb::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

// str() of a Python error, without the traceback that what() carries.
std::string error_message(const pyb::error_already_set& e) {
  try {
    return std::string(pyb::str(e.value()));
  } catch (pyb::error_already_set&) {
    return e.what();
  }
}

// The text of the Python error being raised, which is cleared.
std::string take_python_error() {
  pyb::error_already_set e;
  return error_message(e);
}

// PyFloat_AsDouble returns -1.0 both for a real -1 and on failure, so the error indicator decides;
// the empty check keeps only the first failure of a frame in error.
std::optional<double> number(pyb::handle v, const char* what, std::string& error) {
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    if (error.empty()) error = std::string("could not convert ") + what + " to double: " + take_python_error();
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

template <class T>
void widen(const Py_buffer& v, std::vector<double>& out) {
  const auto* base = static_cast<const char*>(v.buf);
  const Py_ssize_t n = v.shape[0];
  const Py_ssize_t stride = v.strides ? v.strides[0] : static_cast<Py_ssize_t>(sizeof(T));
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    T x;
    std::memcpy(&x, base + i * stride, sizeof(T));
    out[static_cast<std::size_t>(i)] = static_cast<double>(x);
  }
}

// Reads a one-dimensional array of native numbers; false for any other layout.
bool read_numbers(pyb::handle array, std::vector<double>& out, std::string& problem) {
  Py_buffer v;
  // An object without the buffer protocol returns false with problem left empty, so read_state
  // tries numpy instead.
  if (PyObject_GetBuffer(array.ptr(), &v, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  std::string_view fmt = v.format ? v.format : "B";
  // A missing format means unsigned bytes under the buffer protocol; a native, standard or
  // little-endian prefix is dropped, while '>' or '!' leaves two characters and so takes the
  // fallback.
  if (!fmt.empty() && (fmt[0] == '@' || fmt[0] == '=' || fmt[0] == '<')) fmt.remove_prefix(1);
  bool ok = true;
  // A wrong dimension count is a final problem: its text stops read_state from trying numpy.
  if (v.ndim != 1) {
    problem = "it has " + std::to_string(v.ndim) + " dimensions, not 1";
    ok = false;
  } else if (fmt.size() != 1) {
    ok = false;
  } else {
    switch (fmt[0]) {
      case 'f': widen<float>(v, out); break;
      case 'd': widen<double>(v, out); break;
      case 'b': widen<signed char>(v, out); break;
      case 'B': widen<unsigned char>(v, out); break;
      case 'h': widen<short>(v, out); break;
      case 'H': widen<unsigned short>(v, out); break;
      case 'i': widen<int>(v, out); break;
      case 'I': widen<unsigned int>(v, out); break;
      case 'l': widen<long>(v, out); break;
      case 'L': widen<unsigned long>(v, out); break;
      case 'q': widen<long long>(v, out); break;
      case 'Q': widen<unsigned long long>(v, out); break;
      default: ok = false;
    }
  }
  PyBuffer_Release(&v);
  return ok;
}

void read_state(pyb::handle value, Frame& frame) {
  frame.state_kind = Frame::State::NotNumeric;
  if (!py::is_ndarray(value)) {
    frame.state_problem = std::string("got ") + Py_TYPE(value.ptr())->tp_name;
    return;
  }
  if (read_numbers(value, frame.state, frame.state_problem)) {
    frame.state_kind = Frame::State::Valid;
    return;
  }
  if (!frame.state_problem.empty()) return;
  // Half floats, byte-swapped arrays and the like: let numpy widen them.
  try {
    const std::string kind = pyb::str(value.attr("dtype").attr("kind"));
    // Only float, signed and unsigned integer kinds are widened; bool, complex and object arrays
    // get their dtype as the problem.
    if (kind != "f" && kind != "i" && kind != "u") {
      frame.state_problem = "dtype " + std::string(pyb::str(value.attr("dtype")));
      return;
    }
    pyb::object wide = value.attr("astype")("=f8");
    if (read_numbers(wide, frame.state, frame.state_problem)) frame.state_kind = Frame::State::Valid;
  } catch (pyb::error_already_set& e) {
    frame.state_problem = error_message(e);
  }
}

void read_entry(pyb::handle key, pyb::handle value, Frame& frame) {
  if (!PyUnicode_Check(key.ptr())) return;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    return;
  }
  const std::string_view k(data, static_cast<std::size_t>(size));
  if (k == "timestamp") {
    frame.timestamp = number(value, "'timestamp'", frame.error);
  } else if (k == "state") {
    read_state(value, frame);
  } else if (is_image_column_key(k) && py::is_ndarray(value)) {
    FrameImage img;
    img.key = std::string(k);
    try {
      img.image = py::hold_image(value);
    } catch (pyb::error_already_set& e) {
      img.error = error_message(e);
    } catch (const std::exception& e) {
      img.error = e.what();
    }
    // The image is kept even when holding it failed, so its key stays in the frame together with
    // its error.
    frame.images.push_back(std::move(img));
  }
}

}  // namespace

Frame python_to_frame(pyb::handle observation, pyb::handle action, bool episode_end, pyb::handle fps,
                      pyb::handle robot_type) {
  Frame frame;
  frame.episode_end = episode_end;
  if (PyList_Check(action.ptr())) {
    const Py_ssize_t n = PyList_GET_SIZE(action.ptr());
    frame.action.reserve(static_cast<std::size_t>(n));
    // The size is read again on each pass because converting an item may run Python code that
    // changes the list; the reference taken below keeps the item alive meanwhile. Conversion stops
    // at the first bad item: [1, "x", 3] gives action [1.0] and an error.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(action.ptr()); ++i) {
      pyb::object item = pyb::reinterpret_borrow<pyb::object>(PyList_GET_ITEM(action.ptr(), i));
      auto v = number(item, "an action value", frame.error);
      if (!v) break;
      frame.action.push_back(*v);
    }
  }
  // An fps that fails to convert is stored as 0.0, with the failure in error.
  if (fps && !fps.is_none()) frame.fps = number(fps, "fps", frame.error).value_or(0.0);
  if (robot_type && !robot_type.is_none()) {
    if (PyUnicode_Check(robot_type.ptr())) {
      try {
        frame.robot_type = text_of(robot_type);
      } catch (pyb::error_already_set& e) {
        if (frame.error.empty()) frame.error = std::string("robot_type: ") + error_message(e);
      }
    } else if (frame.error.empty()) {
      frame.error = std::string("robot_type must be a string, got ") + Py_TYPE(robot_type.ptr())->tp_name;
    }
  }
  // PyDict_Check also accepts dict subclasses, so their own items() is not called; anything else
  // goes through its items().
  if (PyDict_Check(observation.ptr())) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(observation.ptr(), &pos, &key, &value)) {
      // Held while read: reading a value may run Python code.
      auto k = pyb::reinterpret_borrow<pyb::object>(key);
      auto v = pyb::reinterpret_borrow<pyb::object>(value);
      read_entry(k, v, frame);
    }
  } else {
    try {
      for (auto item : observation.attr("items")()) {
        auto pair = pyb::reinterpret_borrow<pyb::tuple>(item);
        read_entry(pair[0], pair[1], frame);
      }
    } catch (pyb::error_already_set& e) {
      if (frame.error.empty()) frame.error = std::string("observation must be a mapping: ") + error_message(e);
    }
  }
  return frame;
}

}  // namespace korvane::recording
