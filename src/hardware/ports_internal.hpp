// Inside korvane.ports: the helpers its sections share and the functions
// each section gives the module body. Not for use outside src/hardware.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "hardware/camera_probe.hpp"
#include "hardware/motion.hpp"
#include "hardware/saved_json_py.hpp"
#include "hardware/serial_ports.hpp"
#include "py/console.hpp"
#include "py/errors.hpp"
#include "py/modules.hpp"
#include "py/records.hpp"
#include "py/runtime.hpp"
#include "py/wait.hpp"
#include "robotlib/motors.hpp"

namespace korvane::hardware::ports {

namespace pyb = pybind11;
using namespace pybind11::literals;
using korvane::py::say;
using korvane::py::truthy;

// ---------------------------------------------------------------- helpers

// Outside text (device paths, descriptions, ids, paths) shown inside markup.
inline std::string esc(pyb::handle h) { return korvane::py::markup_escape(pyb::str(h).cast<std::string>()); }

inline pyb::object rich(const char* module, const char* name) { return pyb::module_::import(module).attr(name); }

// Whether an error raised by Python is an ordinary one (not an interrupt or
// an exit request).
inline bool ordinary(pyb::error_already_set& e) { return e.matches(PyExc_Exception); }

inline pyb::object read_bytes_file(const pyb::object& path) { return path.attr("read_bytes")(); }

inline Json read_json_file(const pyb::object& path) {
  pyb::bytes raw = read_bytes_file(path);
  return parse_file_text(std::string(raw));
}

inline void require_object(const Json& doc, const std::string& what) {
  if (!doc.is_object()) throw pyb::type_error(what + " does not hold a JSON object");
}

inline pyb::object make_from_mapping(const pyb::object& cls, const pyb::object& value) {
  if (!pyb::isinstance<pyb::dict>(value)) {
    throw pyb::type_error(pyb::str(cls.attr("__name__")).cast<std::string>() +
                          "() argument after ** must be a mapping, not " +
                          pyb::str(pyb::type::of(value).attr("__name__")).cast<std::string>());
  }
  return cls(**pyb::reinterpret_borrow<pyb::dict>(value));
}

// A transient spinner with one indeterminate task on the module's console.
// It is shown only on a terminal: elsewhere it would leave an empty line.
class Spinner {
 public:
  Spinner(const pyb::module_& m, const pyb::object& text_column, const char* task) {
    pyb::object console = m.attr("console");
    if (!truthy(console.attr("is_terminal"))) return;
    progress_ = rich("rich.progress", "Progress")(rich("rich.progress", "SpinnerColumn")(),
                                                  rich("rich.progress", "TextColumn")(text_column),
                                                  "transient"_a = true, "console"_a = console);
    progress_.attr("start")();
    try {
      progress_.attr("add_task")(task, "total"_a = pyb::none());
    } catch (...) {
      stop_quietly();
      throw;
    }
  }
  void stop() {
    if (!progress_) return;
    pyb::object p = std::move(progress_);
    p.attr("stop")();
  }
  // On the way out of an error: the display goes, the error stays the one
  // that is passing.
  void stop_quietly() {
    try {
      stop();
    } catch (pyb::error_already_set& e) {
      e.discard_as_unraisable("korvane spinner");
    }
  }

 private:
  pyb::object progress_;
};

// --- port listing (port_listing.cpp)
pyb::object enumerate_ports(const pyb::module_& m);
pyb::object port_info_from_entry(const pyb::object& cls, const pyb::object& port);
pyb::list list_serial_ports(const pyb::module_& m, bool filter_usb);

// --- discovery: motor scans and the ports table (discovery.cpp)
pyb::tuple scan_port_for_motors(const pyb::module_& m, const pyb::object& port, const pyb::object& motor_type);
pyb::object create_ports_table(const pyb::list& ports, const pyb::object& title);
pyb::list find_robot_ports(const pyb::module_& m, const pyb::object& motor_type, bool verbose, const pyb::object& limit,
                           bool filter_known_vids);

// --- leader detection (leader_detection.cpp)
std::vector<pyb::object> motor_id_list(const pyb::object& port);
std::optional<std::int64_t> as_int64(pyb::handle v);
std::vector<MotorId> tracked_ids(const std::vector<pyb::object>& ids);
pyb::tuple manual_role_picker(const pyb::module_& m, const pyb::object& port_a, const pyb::object& port_b);
pyb::tuple detect_leader_by_motion(const pyb::module_& m, const pyb::object& port_a, const pyb::object& port_b,
                                   double duration, std::int64_t threshold);

// --- the saved port and set-up files (saved_files.cpp)
pyb::object config_dir();
pyb::object file_in_config_dir(const pyb::module_& m, const char* name);
pyb::object save_port_config(const pyb::module_& m, const pyb::object& robot_id, const pyb::object& port_config);
pyb::object load_port_config(const pyb::module_& m, const pyb::object& robot_id);
pyb::dict list_saved_configs(const pyb::module_& m);
pyb::object get_port_for_robot(const pyb::module_& m, const pyb::object& robot_id);
void show_saved_configs(const pyb::module_& m);
pyb::object save_capture_setup(const pyb::module_& m, const pyb::object& setup);
pyb::object load_capture_setup(const pyb::module_& m);
pyb::tuple resolve_setup_ports(const pyb::module_& m, const pyb::object& setup);

// --- the camera probe (camera_probe_py.cpp)
void bind_video_capture(pyb::module_& m);
pyb::object kept_fps(const pyb::object& cut);
pyb::list detect_cameras(const pyb::module_& m, long long max_index);

// --- the interactive port choice (interactive_selection.cpp)
pyb::object interactive_port_selection(const pyb::module_& m, const pyb::object& robot_id,
                                       const pyb::object& motor_type);

}  // namespace korvane::hardware::ports
