#include "py/http.hpp"

#include <pybind11/pybind11.h>

namespace korvane::py {

namespace pyb = pybind11;

http::Response perform_interruptibly(const http::Request& request) {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  try {
    pyb::gil_scoped_release nogil;
    return http::perform(request, [&] {
      PyGILState_STATE g = PyGILState_Ensure();
      const bool raised = PyErr_CheckSignals() != 0;
      if (raised) PyErr_Fetch(&type, &value, &trace);
      PyGILState_Release(g);
      return raised;
    });
  } catch (const http::Interrupted&) {
    PyErr_Restore(type, value, trace);
    throw pyb::error_already_set();
  }
}

}  // namespace korvane::py
