/*
 * Lists the serial ports through libserialport and copies each one into a SerialPortEntry. The
 * port list is owned by PortList, which frees it on return or on a throw. The USB fields are
 * filled only for USB ports, and each of them only when the library reports it.
 */
#include "hardware/serial_ports.hpp"

#include <libserialport.h>

#include <stdexcept>

namespace korvane::hardware {

namespace {

// Maps a null C string, meaning the value was not reported, to an absent value.
std::optional<std::string> text(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

// Frees the list when enumeration returns or throws part-way through copying.
struct PortList {
  sp_port** ports = nullptr;
  ~PortList() {
    if (ports) sp_free_port_list(ports);
  }
};

}  // namespace

std::vector<SerialPortEntry> enumerate_serial_ports() {
  PortList list;
  sp_return rc = sp_list_ports(&list.ports);
  if (rc != SP_OK) {
    // libserialport has a system error message only for SP_ERR_FAIL; other codes give just the
    // generic text.
    char* msg = rc == SP_ERR_FAIL ? sp_last_error_message() : nullptr;
    std::string what = "cannot list serial ports";
    if (msg) {
      what += std::string(": ") + msg;
      sp_free_error_message(msg);
    }
    throw std::runtime_error(what);
  }
  std::vector<SerialPortEntry> out;
  // The library's list ends with a null pointer.
  for (sp_port** p = list.ports; p && *p; ++p) {
    SerialPortEntry e;
    e.device = sp_get_port_name(*p);
    e.description = text(sp_get_port_description(*p));
    if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
      int vid = 0, pid = 0;
      // vid and pid are set together only when the query succeeds; otherwise both stay absent.
      if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
        e.vid = vid;
        e.pid = pid;
      }
      e.manufacturer = text(sp_get_port_usb_manufacturer(*p));
      e.serial_number = text(sp_get_port_usb_serial(*p));
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace korvane::hardware
