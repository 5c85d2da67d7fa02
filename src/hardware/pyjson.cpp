/*
 * Converts between the ordered JSON values of the saved files and Python objects, and turns the
 * reader's and writer's C++ errors into Python exceptions. json_to_python and python_to_json each
 * recurse through arrays and objects, with python_to_json naming dict keys through key_text.
 * parse_file_text wraps parse_saved_json and raises json.JSONDecodeError instead of
 * JsonParseError. write_saved_json lays out the text, writes it through write_file_atomically with
 * the GIL released, and turns a FileError into OSError.
 */
#include "hardware/pyjson.hpp"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "py/errors.hpp"

namespace korvane::hardware {

namespace pyb = pybind11;

pyb::object json_to_python(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return pyb::none();
    case Json::value_t::boolean:
      return pyb::bool_(value.get<bool>());
    case Json::value_t::number_integer:
      return pyb::int_(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return pyb::int_(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return pyb::float_(value.get<double>());
    // The str is built from the pointer and the explicit length, so any embedded NUL bytes are
    // kept.
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return pyb::reinterpret_steal<pyb::object>(pyb::str(s.data(), s.size()).release());
    }
    case Json::value_t::array: {
      pyb::list out;
      for (const auto& item : value) out.append(json_to_python(item));
      return out;
    }
    // Keys come out in the object's stored order, so the dict keeps the file's key order.
    case Json::value_t::object: {
      pyb::dict out;
      for (const auto& [k, v] : value.items()) out[pyb::str(k)] = json_to_python(v);
      return out;
    }
    default:
      throw pyb::type_error("unsupported JSON value");
  }
}

namespace {

// Gives the object key a Python dict key becomes: str as is, True/False as "true"/"false", None as
// "null", and int and float through repr, so 1 gives "1" and 1.5 gives "1.5". Any other key type
// raises TypeError.
std::string key_text(pyb::handle key) {
  if (pyb::isinstance<pyb::str>(key)) return key.cast<std::string>();
  if (pyb::isinstance<pyb::bool_>(key)) return key.cast<bool>() ? "true" : "false";
  if (key.is_none()) return "null";
  if (pyb::isinstance<pyb::int_>(key) || pyb::isinstance<pyb::float_>(key)) return pyb::repr(key).cast<std::string>();
  throw pyb::type_error("keys must be str, int, float, bool or None, not " +
                        pyb::str(pyb::type::of(key).attr("__name__")).cast<std::string>());
}

}  // namespace

Json python_to_json(pyb::handle value) {
  if (value.is_none()) return nullptr;
  // bool is tested before int because a Python bool is also an int; otherwise True would be saved
  // as 1.
  if (pyb::isinstance<pyb::bool_>(value)) return value.cast<bool>();
  if (pyb::isinstance<pyb::int_>(value)) {
    int overflow = 0;
    // overflow is -1 below the signed 64-bit range, 0 inside it and +1 above it. For example 2**63
    // gives +1 and is then read as unsigned, while 2**64 fails that read too and raises
    // ValueError.
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0) {
      // -1 is also a real value, so only a pending Python error marks a failed conversion.
      if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
      return static_cast<std::int64_t>(v);
    }
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(value.ptr());
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return static_cast<std::uint64_t>(u);
      // Drops the OverflowError from the unsigned read so that the ValueError below is the only
      // error raised.
      PyErr_Clear();
    }
    throw pyb::value_error("integer too large to be saved: " + pyb::repr(value).cast<std::string>());
  }
  if (pyb::isinstance<pyb::float_>(value)) {
    double d = value.cast<double>();
    if (!std::isfinite(d)) throw pyb::value_error("Out of range float values are not JSON compliant");
    return d;
  }
  if (pyb::isinstance<pyb::str>(value)) return value.cast<std::string>();
  if (pyb::isinstance<pyb::dict>(value)) {
    Json out = Json::object();
    // Two keys with the same text, such as 1 and "1", share one member: the later value replaces
    // the earlier one in its place.
    for (auto item : pyb::reinterpret_borrow<pyb::dict>(value)) out[key_text(item.first)] = python_to_json(item.second);
    return out;
  }
  if (pyb::isinstance<pyb::list>(value) || pyb::isinstance<pyb::tuple>(value)) {
    Json out = Json::array();
    for (auto item : value) out.push_back(python_to_json(item));
    return out;
  }
  auto dataclasses = pyb::module_::import("dataclasses");
  // is_dataclass is also true for a dataclass type itself, so types are excluded and fall through
  // to TypeError.
  if (dataclasses.attr("is_dataclass")(value).cast<bool>() && !pyb::isinstance<pyb::type>(value)) {
    Json out = Json::object();
    for (auto field : dataclasses.attr("fields")(value)) {
      std::string name = field.attr("name").cast<std::string>();
      out[name] = python_to_json(value.attr(name.c_str()));
    }
    return out;
  }
  throw pyb::type_error("Object of type " + pyb::str(pyb::type::of(value).attr("__name__")).cast<std::string>() +
                        " is not JSON serializable");
}

Json parse_file_text(const std::string& text) {
  try {
    return parse_saved_json(text);
  } catch (const JsonParseError& e) {
    // The reader's own error type, so callers can catch it as Python code would.
    auto json = pyb::module_::import("json");
    pyb::object doc = korvane::py::utf8_lossy(text);
    // The offset is taken as one byte before the reported position and clamped to the text's
    // length. The prefix up to there is decoded lossily, so its length counts characters: a text
    // starting with "é" (two bytes) and a position of 4 gives 3 bytes, which is 2 characters.
    std::size_t pos = std::min(e.position > 0 ? e.position - 1 : 0, text.size());
    // JSONDecodeError wants a character offset into the (decoded) document.
    pyb::object prefix = korvane::py::utf8_lossy(text.substr(0, pos));
    pyb::object err = json.attr("JSONDecodeError")(pyb::str(e.what()), doc, pyb::len(prefix));
    // Raises this exact instance, so its msg, doc and pos attributes reach the caller.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw pyb::error_already_set();
  }
}

void write_saved_json(pyb::handle path, const Json& value) {
  auto os = pyb::module_::import("os");
  // fsencode accepts str, bytes or os.PathLike and gives the bytes the file system uses.
  pyb::bytes raw = os.attr("fsencode")(path);
  // The text is laid out before the try, so a failure here is not taken for a FileError.
  std::string content = dump_saved_json(value);
  try {
    // No Python object may be touched while this guard holds the GIL released. Other Python
    // threads can run during the disk write and fsync.
    pyb::gil_scoped_release nogil;
    write_file_atomically(std::string(raw), content);
  } catch (const FileError& e) {
    pyb::object err = pyb::reinterpret_steal<pyb::object>(PyObject_CallFunction(
        PyExc_OSError, "isO", e.error_number, std::strerror(e.error_number), os.attr("fspath")(path).ptr()));
    // Constructing the exception failed; the pending error from that attempt is raised instead.
    if (!err) throw pyb::error_already_set();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw pyb::error_already_set();
  }
}

}  // namespace korvane::hardware
