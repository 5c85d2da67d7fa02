/*
 * Converts between Python values and Json recursively, following json.dumps for which Python types
 * may be written and how dict keys become text. py_to_json walks dicts, lists, tuples and, when
 * the rules allow, dataclass fields, using helpers for integers, keys and UTF-8. json_to_py builds
 * plain lists, dicts, ints, floats and str back.
 */
#include "py/json.hpp"

#include <cmath>

namespace korvane::py {

namespace pyb = pybind11;

namespace {

std::string utf8_of(pyb::handle s) {
  // Lone surrogates pass through; the writer turns them into \u escapes.
  pyb::object b = pyb::reinterpret_steal<pyb::object>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
  if (!b) throw pyb::error_already_set();
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

std::string type_name(pyb::handle v) { return pyb::str(pyb::type::of(v).attr("__name__")).cast<std::string>(); }

Json number(pyb::handle v, const ToJsonRules& rules) {
  int overflow = 0;
  // Values that fit int64 leave overflow at 0, those above it set 1, and those below set -1. A
  // result of -1 is ambiguous until PyErr_Occurred is checked.
  const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow == 0) {
    if (n == -1 && PyErr_Occurred()) throw pyb::error_already_set();
    return Json(static_cast<std::int64_t>(n));
  }
  // Only positive overflow gets a second try as uint64: 2**63 fits, but 2**64 does not and falls
  // to the ValueError, as does any negative overflow.
  if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
    if (!PyErr_Occurred()) return Json(static_cast<std::uint64_t>(u));
    PyErr_Clear();
  }
  throw pyb::value_error(std::string("integer too large to ") + rules.purpose + ": " + pyb::str(v).cast<std::string>());
}

std::string key_text(pyb::handle k) {
  if (PyUnicode_Check(k.ptr())) return utf8_of(k);
  if (k.is_none()) return "null";
  // bool is tested before int because bool subclasses int, and True would otherwise be written as
  // the key "True".
  if (PyBool_Check(k.ptr())) return k.ptr() == Py_True ? "true" : "false";
  if (PyLong_Check(k.ptr())) return pyb::str(k).cast<std::string>();
  if (PyFloat_Check(k.ptr())) return python_float_repr(PyFloat_AS_DOUBLE(k.ptr()));
  throw pyb::type_error("keys must be str, int, float, bool or None, not " + type_name(k));
}

}  // namespace

Json py_to_json(pyb::handle v, const ToJsonRules& rules) {
  if (v.is_none()) return Json();
  // The same order here makes True become JSON true rather than the integer 1.
  if (PyBool_Check(v.ptr())) return Json(v.ptr() == Py_True);
  if (PyUnicode_Check(v.ptr())) return Json(utf8_of(v));
  if (PyLong_Check(v.ptr())) return number(v, rules);
  if (PyFloat_Check(v.ptr())) {
    const double d = PyFloat_AS_DOUBLE(v.ptr());
    if (rules.finite_only && !std::isfinite(d)) {
      throw pyb::value_error("Out of range float values are not JSON compliant");
    }
    return Json(d);
  }
  if (PyDict_Check(v.ptr())) {
    Json out = Json::object();
    // Keys with the same text, such as 1 and "1", collapse into one entry, and the later value
    // wins.
    for (auto item : pyb::reinterpret_borrow<pyb::dict>(v)) out[key_text(item.first)] = py_to_json(item.second, rules);
    return out;
  }
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    Json out = Json::array();
    for (auto item : v) out.push_back(py_to_json(item, rules));
    return out;
  }
  // Classes are skipped because is_dataclass is also true for a dataclass type itself, which is
  // not an instance to serialize.
  if (rules.dataclasses && !PyType_Check(v.ptr())) {
    auto dataclasses = pyb::module_::import("dataclasses");
    if (dataclasses.attr("is_dataclass")(v).cast<bool>()) {
      Json out = Json::object();
      for (auto field : dataclasses.attr("fields")(v)) {
        const std::string name = field.attr("name").cast<std::string>();
        out[name] = py_to_json(v.attr(name.c_str()), rules);
      }
      return out;
    }
  }
  throw pyb::type_error("Object of type " + type_name(v) + " is not JSON serializable");
}

pyb::object json_to_py(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return pyb::none();
    case Json::value_t::boolean: return pyb::bool_(v.get<bool>());
    case Json::value_t::number_integer: return pyb::int_(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return pyb::int_(v.get<std::uint64_t>());
    case Json::value_t::number_float: return pyb::float_(v.get<double>());
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // Invalid UTF-8 decodes with U+FFFD replacements instead of raising.
      PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
      if (!o) throw pyb::error_already_set();
      return pyb::reinterpret_steal<pyb::object>(o);
    }
    case Json::value_t::array: {
      pyb::list out;
      for (const auto& item : v) out.append(json_to_py(item));
      return out;
    }
    case Json::value_t::object: {
      pyb::dict out;
      // Each key is passed as a string Json, so it becomes a Python str decoded the same lenient
      // way.
      for (auto it = v.begin(); it != v.end(); ++it) out[json_to_py(it.key())] = json_to_py(it.value());
      return out;
    }
    // Any other value type gives None.
    default: return pyb::none();
  }
}

}  // namespace korvane::py
