// korvane.ports: the serial ports of the system.
#include "hardware/ports_internal.hpp"

namespace korvane::hardware::ports {

pyb::object enumerate_ports(const pyb::module_& m) {
  std::vector<SerialPortEntry> entries;
  {
    // The GIL is released while the operating system lists its ports, so other Python threads can
    // run; only C++ values are touched inside this block.
    korvane::py::WithoutGil nogil;
    entries = enumerate_serial_ports();
  }
  auto text = [](const std::optional<std::string>& s) -> pyb::object {
    if (!s) return pyb::none();
    // Invalid UTF-8 from the operating system is decoded lossily instead of raising an error.
    return korvane::py::utf8_lossy(*s);
  };
  auto number = [](const std::optional<int>& v) -> pyb::object {
    if (!v) return pyb::none();
    return pyb::int_(*v);
  };
  pyb::object cls = m.attr("_SerialPortEntry");
  pyb::list out;
  for (const auto& e : entries) {
    out.append(cls(korvane::py::utf8_lossy(e.device), text(e.description), text(e.manufacturer), number(e.vid),
                   number(e.pid), text(e.serial_number)));
  }
  return out;
}

pyb::object port_info_from_entry(const pyb::object& cls, const pyb::object& port) {
  pyb::object description = port.attr("description");
  // Only None or an empty str becomes "Unknown"; any other description passes through unchanged.
  if (description.is_none() || (pyb::isinstance<pyb::str>(description) && pyb::len(description) == 0)) {
    description = pyb::str("Unknown");
  }
  return cls(port.attr("device"), description, port.attr("manufacturer"), port.attr("vid"), port.attr("pid"),
             port.attr("serial_number"));
}

pyb::list list_serial_ports(const pyb::module_& m, bool filter_usb) {
  pyb::object entries = m.attr("_enumerate_serial_ports")();
  pyb::object info = m.attr("PortInfo");
  pyb::list out;
  for (auto entry : entries) {
    pyb::object e = pyb::reinterpret_borrow<pyb::object>(entry);
    // A port without a USB vendor id counts as non-USB and is skipped when filter_usb is true.
    if (filter_usb && e.attr("vid").is_none()) continue;
    // The conversion goes through PortInfo's class attribute, so the class method bound in the
    // module body builds each record.
    out.append(info.attr("from_list_port_info")(e));
  }
  return out;
}

}  // namespace korvane::hardware::ports
