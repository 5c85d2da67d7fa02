// Value records: Python dataclasses made at module load.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane::py {

struct RecordField {
  std::string name;
  std::string type;  // the annotation, as text ("str", "int | None", ...)
  enum class Default { None, Value, EmptyList } kind = Default::None;
  pybind11::object value = {};  // used with Default::Value
};

inline RecordField required(std::string name, std::string type) { return {std::move(name), std::move(type)}; }
inline RecordField with_default(std::string name, std::string type, pybind11::object value) {
  return {std::move(name), std::move(type), RecordField::Default::Value, std::move(value)};
}
inline RecordField empty_list(std::string name, std::string type) {
  return {std::move(name), std::move(type), RecordField::Default::EmptyList};
}

// dataclasses.make_dataclass(name, fields) with __module__ set to the module's
// name, bound in the module under `name`. Fields without default come first,
// as dataclasses require. Returns the class.
pybind11::object make_record(pybind11::module_ module, const std::string& name, const std::vector<RecordField>& fields);

}  // namespace korvane::py
