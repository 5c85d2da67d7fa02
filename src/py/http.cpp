/*
 * Runs an HTTP request with the GIL released while still letting Ctrl-C abort it.
 */
#include "py/http.hpp"

#include <pybind11/pybind11.h>

#include "py/runtime.hpp"

namespace korvane::py {

namespace pyb = pybind11;

http::Response perform_interruptibly(const http::Request& request) {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  try {
    WithoutGil released;
    return http::perform(request, [&] {
      return released.holding_gil([&] {
        const bool raised = PyErr_CheckSignals() != 0;
        // The signal's exception is fetched out of the indicator so it survives the GIL being
        // released again; the Interrupted handler restores it before raising.
        if (raised) PyErr_Fetch(&type, &value, &trace);
        return raised;
      });
    });
  } catch (const http::Interrupted&) {
    PyErr_Restore(type, value, trace);
    throw pyb::error_already_set();
  }
}

}  // namespace korvane::py
