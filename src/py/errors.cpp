/*
 * Turns C++ exceptions into Python exceptions. One dispatcher sets the Python error indicator for
 * each known C++ error type, and the registered translator, exception_object, error_in_flight and
 * rethrow all route through it. The translator claims only korvane's three own types and leaves
 * every other exception to pybind11's translators. The file also formats a Python error as short
 * text and decodes outside bytes leniently.
 */
#include "py/errors.hpp"

#include <cerrno>
#include <system_error>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace korvane::py {

namespace pyb = pybind11;

namespace {

// Sets the Python error indicator for the exception being handled.
void set_python_error(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (pyb::error_already_set& e) {
    e.restore();
  } catch (const korvane::TimeoutError& e) {
    // An empty message raises the exception with no arguments, so its args are empty rather than
    // holding one blank string.
    if (*e.what()) {
      PyErr_SetString(PyExc_TimeoutError, e.what());
    } else {
      PyErr_SetNone(PyExc_TimeoutError);
    }
  } catch (const korvane::AssertionError& e) {
    if (*e.what()) {
      PyErr_SetString(PyExc_AssertionError, e.what());
    } else {
      PyErr_SetNone(PyExc_AssertionError);
    }
  } catch (const korvane::OSError& e) {
    // OSError(errno, strerror) picks the errno subclass, as Python's own calls do.
    pyb::object err =
        pyb::reinterpret_steal<pyb::object>(PyObject_CallFunction(PyExc_OSError, "is", e.error_number, e.what()));
    // If the OSError constructor call itself failed, err is null and that call's error is already
    // set, so it is what gets raised.
    if (err) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
  } catch (pyb::builtin_exception& e) {
    e.set_error();  // pybind11's value_error and the like: their own Python type
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown error");
  }
}

}  // namespace

void register_error_translators() {
  pyb::register_exception_translator([](std::exception_ptr p) {
    try {
      std::rethrow_exception(p);
    } catch (const korvane::TimeoutError&) {
      set_python_error(p);
    } catch (const korvane::AssertionError&) {
      set_python_error(p);
    } catch (const korvane::OSError&) {
      set_python_error(p);
    }
    // Everything else falls through to pybind11's own translators.
  });
}

pyb::object exception_object(std::exception_ptr error) {
  // error_scope stashes any error already pending and restores it on return, so building this
  // exception object does not clobber the caller's error.
  pyb::error_scope keep_pending;
  set_python_error(error);
  pyb::error_already_set raised;  // fetches and normalises the indicator
  return raised.value();
}

pyb::error_already_set error_in_flight() {
  set_python_error(std::current_exception());
  return pyb::error_already_set();
}

void rethrow(std::exception_ptr error) {
  set_python_error(error);
  throw pyb::error_already_set();
}

std::string error_text(pyb::handle type, pyb::handle value) {
  std::string name = "error";
  // Starting from "error" means a type without a usable __name__ still yields some text.
  try {
    name = pyb::str(type.attr("__name__")).cast<std::string>();
    const std::string message = pyb::str(value).cast<std::string>();
    return message.empty() ? name : name + ": " + message;
  } catch (pyb::error_already_set&) {
    return name;
  }
}

pyb::str utf8_lossy(const std::string& bytes) { return pyb::str(text::utf8_lossy(bytes)); }

}  // namespace korvane::py
