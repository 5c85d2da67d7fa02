// The computer's serial ports, as the operating system lists them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane::hardware {

// One serial port. The USB values are present only for USB devices; texts are
// the raw bytes the system reports (not necessarily valid UTF-8).
struct SerialPortEntry {
  std::string device;
  std::optional<std::string> description;
  std::optional<std::string> manufacturer;
  std::optional<int> vid;
  std::optional<int> pid;
  std::optional<std::string> serial_number;
};

// Every serial port of the computer, in the system's order. Throws
// std::runtime_error when the system cannot be asked.
std::vector<SerialPortEntry> enumerate_serial_ports();

}  // namespace korvane::hardware
