/*
 * Python-facing reading and writing of the saved files. parse_file_text turns a JsonParseError
 * into json.JSONDecodeError with a character offset. write_saved_json lays out the text with
 * dump_saved_json, writes it through write_file_atomically while the GIL is released, and raises a
 * failed write as OSError carrying errno, message and path.
 */
#include "hardware/saved_json_py.hpp"

#include <algorithm>
#include <cstring>

#include "py/errors.hpp"
#include "py/runtime.hpp"

namespace korvane::hardware {

namespace pyb = pybind11;

Json parse_file_text(const std::string& text) {
  try {
    return parse_saved_json(text);
  } catch (const JsonParseError& e) {
    // The reader's own error type, so callers can catch it as Python code would.
    auto json = pyb::module_::import("json");
    pyb::object doc = korvane::py::utf8_lossy(text);
    // The offset is one byte before the reported position, clamped to the text; the lossy decoding
    // of that prefix makes its length a count of characters.
    std::size_t pos = std::min(e.position > 0 ? e.position - 1 : 0, text.size());
    // JSONDecodeError wants a character offset into the (decoded) document.
    pyb::object prefix = korvane::py::utf8_lossy(text.substr(0, pos));
    pyb::object err = json.attr("JSONDecodeError")(pyb::str(e.what()), doc, pyb::len(prefix));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw pyb::error_already_set();
  }
}

void write_saved_json(pyb::handle path, const Json& value) {
  auto os = pyb::module_::import("os");
  // Converted while the GIL is still held, because no Python call may run under the guard below.
  pyb::bytes raw = os.attr("fsencode")(path);
  std::string content = dump_saved_json(value);
  try {
    korvane::py::WithoutGil nogil;
    write_file_atomically(std::string(raw), content);
  } catch (const FileError& e) {
    // OSError with three arguments sets errno, strerror and filename, and Python picks the
    // subclass from the errno.
    pyb::object err = pyb::reinterpret_steal<pyb::object>(PyObject_CallFunction(
        PyExc_OSError, "isO", e.error_number, std::strerror(e.error_number), os.attr("fspath")(path).ptr()));
    if (!err) throw pyb::error_already_set();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw pyb::error_already_set();
  }
}

}  // namespace korvane::hardware
