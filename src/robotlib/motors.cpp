/*
 * Thin wrappers over the robot library's motor bus classes. motors_bus_class picks the class for a
 * family name. scan_port and MotorBus reach it through Python attribute look-ups made at call
 * time, and MotorBus holds the one bus object its methods act on.
 */
#include "robotlib/motors.hpp"

namespace korvane::robotlib {

namespace pyb = pybind11;

std::optional<pyb::object> motors_bus_class(const std::string& motor_type) {
  // The module is imported again on each call, which is cheap after the first because Python
  // returns the entry already in sys.modules.
  if (motor_type == "feetech") return pyb::module_::import("lerobot.motors.feetech").attr("FeetechMotorsBus");
  if (motor_type == "dynamixel") return pyb::module_::import("lerobot.motors.dynamixel").attr("DynamixelMotorsBus");
  return std::nullopt;
}

pyb::object scan_port(const pyb::object& bus_class, const pyb::object& device) {
  return bus_class.attr("scan_port")(device);
}

MotorBus::MotorBus(const pyb::object& bus_class, const pyb::object& device) : bus_(bus_class(device, pyb::dict())) {}

void MotorBus::connect_without_handshake() { bus_.attr("_connect")(pyb::arg("handshake") = false); }

void MotorBus::set_baudrate(const pyb::object& b) { bus_.attr("set_baudrate")(b); }

pyb::object MotorBus::read_register(long long address, long long size, const pyb::object& motor_id) {
  return bus_.attr("_read")(address, size, motor_id);
}

void MotorBus::close_port() { bus_.attr("port_handler").attr("closePort")(); }

}  // namespace korvane::robotlib
