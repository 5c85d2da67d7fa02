// The robot library's motor buses (Feetech and Dynamixel): the one place that
// calls them. Every call here needs the GIL; the library's modules are loaded
// on first use, so a machine without the library fails only when a bus is
// actually wanted.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace korvane::robotlib {

// The bus class of a motor family: "feetech" -> FeetechMotorsBus from
// lerobot.motors.feetech, "dynamixel" -> DynamixelMotorsBus from
// lerobot.motors.dynamixel. Absent for any other text. Loading errors pass.
std::optional<pybind11::object> motors_bus_class(const std::string& motor_type);

// BusClass.scan_port(device): the library's map from baud rate to the ids
// that answered, as it returns it.
pybind11::object scan_port(const pybind11::object& bus_class, const pybind11::object& device);

// One motor bus on one serial device, opened without a handshake.
class MotorBus {
 public:
  // BusClass(device, {}).
  MotorBus(const pybind11::object& bus_class, const pybind11::object& device);

  void connect_without_handshake();              // _connect(handshake=False)
  void set_baudrate(const pybind11::object& b);  // set_baudrate(b)
  // _read(address, size, motor_id): the library's result, as it returns it.
  pybind11::object read_register(long long address, long long size, const pybind11::object& motor_id);
  void close_port();  // port_handler.closePort()

  const pybind11::object& object() const { return bus_; }

 private:
  pybind11::object bus_;
};

}  // namespace korvane::robotlib
