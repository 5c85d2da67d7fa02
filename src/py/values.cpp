#include "py/values.hpp"

namespace korvane::py {

namespace pyb = pybind11;

const NumpyTypes& numpy_types() {
  // Set under the GIL, without a guarded static: the import may let another
  // thread run, which would then block on the guard while holding the GIL.
  static NumpyTypes* types = nullptr;
  if (!types) {
    auto np = pyb::module_::import("numpy");
    auto* found = new NumpyTypes{np.attr("ndarray"), np.attr("integer"), np.attr("floating"), np.attr("bool_")};
    if (types) {
      delete found;  // another thread looked them up meanwhile
    } else {
      types = found;
    }
  }
  return *types;
}

bool is_ndarray(pyb::handle value) {
  static bool loaded = false;
  if (!loaded) {
    // Only once numpy is in use; a failed import leaves it for the next call.
    if (!PyDict_GetItemString(PyImport_GetModuleDict(), "numpy")) return false;
    try {
      numpy_types();
    } catch (pyb::error_already_set&) {
      return false;
    }
    loaded = true;
  }
  return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(numpy_types().ndarray.ptr()));
}

bool is_instance(pyb::handle value, const pyb::object& type) {
  int r = PyObject_IsInstance(value.ptr(), type.ptr());
  if (r < 0) throw pyb::error_already_set();
  return r == 1;
}

bool is_str_equal(pyb::handle value, const char* text) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

}  // namespace korvane::py
