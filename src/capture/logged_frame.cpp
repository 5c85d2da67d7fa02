/*
 * Turns a processed observation into the flat frame that gets logged.
 * build_observation_for_logging walks its items once: arrays of two or more dimensions are kept as
 * images under camera keys, and every numeric reading is folded into one float32 "state" vector.
 * filter_cameras then drops the image entries of unselected cameras. capture_frame chains the
 * steps: robot observation, teleoperator action, both processors, frame, timestamp, filter. Both
 * walks go through for_each_item, which takes a dict or any object with items().
 */
#include "capture/logged_frame.hpp"

#include <pybind11/numpy.h>

#include <functional>
#include <vector>

#include "common/image_keys.hpp"
#include "py/values.hpp"

namespace korvane::capture {

namespace {

using py::is_instance;
using py::is_str_equal;
using py::numpy_types;
using py::NumpyTypes;

// A plain number (bool as 1/0, int, float) or a numpy integer or floating
// scalar, as a double. numpy booleans count only when count_numpy_bool is set
// (elements of an array do; a scalar reading does not).
bool real_value(pyb::handle value, bool count_numpy_bool, double& out) {
  PyObject* v = value.ptr();
  // bool is checked before int because Python's True is also an int; both give 1.0 or 0.0.
  if (PyBool_Check(v)) {
    out = v == Py_True ? 1.0 : 0.0;
    return true;
  }
  if (PyLong_Check(v)) {
    out = PyLong_AsDouble(v);
    // PyLong_AsDouble fails with OverflowError for an int beyond double range; that error is
    // raised instead of recording -1.
    if (out == -1.0 && PyErr_Occurred()) throw pyb::error_already_set();
    return true;
  }
  // np.float64 subclasses float and takes this path; np.float32 does not and goes on below.
  if (PyFloat_Check(v)) {  // np.float64 is a float too
    out = PyFloat_AS_DOUBLE(v);
    return true;
  }
  const NumpyTypes& np = numpy_types();
  // A numpy bool scalar is dropped as a reading but counts as 1 or 0 inside an object array;
  // Python's True always counts.
  if (count_numpy_bool && is_instance(value, np.bool_)) {
    out = PyObject_IsTrue(v) ? 1.0 : 0.0;
    return true;
  }
  if (is_instance(value, np.integer) || is_instance(value, np.floating)) {
    // Other numpy scalars, such as np.int32 or np.float32, are converted through PyFloat_AsDouble.
    out = PyFloat_AsDouble(v);
    if (out == -1.0 && PyErr_Occurred()) throw pyb::error_already_set();
    return true;
  }
  return false;
}

std::string describe(pyb::handle key) { return pyb::repr(key).cast<std::string>(); }

// Appends the elements of a 0- or 1-dimensional array, in index order.
void append_elements(pyb::handle key, const pyb::array& arr, std::vector<double>& state) {
  const char kind = arr.dtype().kind();
  // Bool, signed, unsigned and float kinds are cast into a contiguous double array; [1, 2] of
  // int64 appends 1.0 and 2.0. Complex, text and other kinds raise ValueError.
  if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
    auto values = pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>::ensure(arr);
    if (!values) throw pyb::error_already_set();
    const double* data = values.data();
    state.insert(state.end(), data, data + values.size());
    return;
  }
  if (kind == 'O') {
    // An object array is flattened to Python values, and each one must be a real number, numpy
    // bools included.
    pyb::list items = arr.attr("ravel")().attr("tolist")();
    for (pyb::handle item : items) {
      double d;
      if (!real_value(item, true, d)) {
        throw pyb::value_error("state reading " + describe(key) + " holds " + describe(item) +
                               ", which is not a real number");
      }
      state.push_back(d);
    }
    return;
  }
  throw pyb::value_error("state reading " + describe(key) + " is an array of " +
                         pyb::str(arr.dtype()).cast<std::string>() + ", not of real numbers");
}

void for_each_item(pyb::handle map, const std::function<void(pyb::handle, pyb::handle)>& fn) {
  if (PyDict_Check(map.ptr())) {
    // A snapshot of the items: the callback may run Python code.
    pyb::list items = pyb::reinterpret_steal<pyb::list>(PyDict_Items(map.ptr()));
    if (!items) throw pyb::error_already_set();
    // Items are borrowed from the tuples the snapshot list holds, so they stay alive while fn
    // runs.
    for (pyb::handle pair : items) fn(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
    return;
  }
  for (pyb::handle pair : map.attr("items")()) {
    pyb::tuple kv = pyb::reinterpret_borrow<pyb::object>(pair);
    fn(kv[0], kv[1]);
  }
}

}  // namespace

int array_ndim(pyb::handle value) {
  // A 0-dimensional array gives 0, not -1.
  if (!is_instance(value, numpy_types().ndarray)) return -1;
  return static_cast<int>(pyb::reinterpret_borrow<pyb::array>(value).ndim());
}

pyb::str camera_key(pyb::handle camera_name) { return pyb::str(pyb::str(kCameraKeyPrefix) + pyb::str(camera_name)); }

bool is_image_key(pyb::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  // Allocated once and never freed, so no destructor touches Python during interpreter shutdown.
  static pyb::str* prefix = new pyb::str(kImagePrefix);  // kept for the life of the process
  // Direction -1 makes Tailmatch test the start of the key, so this is a prefix check.
  Py_ssize_t r = PyUnicode_Tailmatch(key.ptr(), prefix->ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (r < 0) throw pyb::error_already_set();
  return r == 1;
}

pyb::dict build_observation_for_logging(pyb::handle obs_transition) {
  const NumpyTypes& np = numpy_types();
  pyb::dict frame;
  std::vector<double> state;
  for_each_item(obs_transition, [&](pyb::handle key, pyb::handle value) {
    // Any incoming timestamp is skipped; capture_frame sets its own afterwards.
    if (is_str_equal(key, "timestamp")) return;
    if (is_instance(value, np.ndarray)) {
      auto arr = pyb::reinterpret_borrow<pyb::array>(value);
      if (arr.ndim() >= 2) {
        // The image is the observation's own array object, not a copy; key "front" becomes
        // "observation.images.cam_front".
        frame[camera_key(key)] = value;
      } else {
        append_elements(key, arr, state);
      }
      return;
    }
    double d;
    // Readings enter state in item order, so the vector layout follows the observation's key
    // order.
    if (real_value(value, false, d)) state.push_back(d);
    // Anything else (text, lists, None, complex, numpy bools) is not recorded.
  });
  // With no readings, "state" is still present as a zero-length array.
  pyb::array_t<float> vec(static_cast<pyb::ssize_t>(state.size()));
  float* out = vec.mutable_data();
  // Each reading is narrowed to float32; for example 1e40 becomes inf.
  for (size_t i = 0; i < state.size(); ++i) out[i] = static_cast<float>(state[i]);  // IEEE: out of range gives inf
  frame["state"] = vec;
  return frame;
}

pyb::dict filter_cameras(pyb::handle obs, pyb::handle selected_cameras) {
  pyb::dict out;
  for_each_item(obs, [&](pyb::handle key, pyb::handle value) {
    if (is_image_key(key)) {
      // Only keys with the image prefix are tested; "state", "timestamp" and other entries are
      // always copied.
      int r = PySequence_Contains(selected_cameras.ptr(), key.ptr());
      if (r < 0) throw pyb::error_already_set();
      if (r == 0) return;
    }
    out[key] = value;
  });
  return out;
}

pyb::tuple capture_frame(pyb::handle robot, pyb::handle teleop, pyb::handle robot_observation_processor,
                         pyb::handle teleop_action_processor, pyb::handle selected_cameras, double timestamp) {
  pyb::object raw_observation = robot.attr("get_observation")();
  pyb::object raw_action = teleop.attr("get_action")();
  // The teleoperator's processor takes the pair (raw action, raw observation) and runs before the
  // observation processor.
  pyb::object action = teleop_action_processor(pyb::make_tuple(raw_action, raw_observation));
  pyb::object observation = robot_observation_processor(raw_observation);
  pyb::dict frame = build_observation_for_logging(observation);
  frame["timestamp"] = pyb::float_(timestamp);
  // Only the frame is filtered; the raw observation is returned whole.
  return pyb::make_tuple(filter_cameras(frame, selected_cameras), raw_observation, action);
}

}  // namespace korvane::capture
