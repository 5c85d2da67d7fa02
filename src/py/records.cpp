/*
 * Builds a dataclass type at runtime from field descriptions and binds it into a module under the
 * given name.
 */
#include "py/records.hpp"

namespace korvane::py {

namespace pyb = pybind11;

pyb::object make_record(pyb::module_ module, const std::string& name, const std::vector<RecordField>& fields) {
  auto dataclasses = pyb::module_::import("dataclasses");
  auto builtins = pyb::module_::import("builtins");
  pyb::list specs;
  for (const auto& f : fields) {
    switch (f.kind) {
      case RecordField::Default::None: specs.append(pyb::make_tuple(f.name, f.type)); break;
      case RecordField::Default::Value:
        // dataclasses rejects a list as a plain default, so EmptyList uses default_factory=list,
        // and each instance gets its own list.
        specs.append(pyb::make_tuple(f.name, f.type, dataclasses.attr("field")(pyb::arg("default") = f.value)));
        break;
      case RecordField::Default::EmptyList:
        specs.append(pyb::make_tuple(f.name, f.type,
                                     dataclasses.attr("field")(pyb::arg("default_factory") = builtins.attr("list"))));
        break;
    }
  }
  pyb::object cls = dataclasses.attr("make_dataclass")(name, specs);
  // Setting __module__ and __qualname__ makes the class report this module and its bare name,
  // which is where pickle and repr look for it.
  cls.attr("__module__") = module.attr("__name__");
  cls.attr("__qualname__") = name;
  module.attr(name.c_str()) = cls;
  return cls;
}

}  // namespace korvane::py
