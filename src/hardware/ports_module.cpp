// korvane.ports: serial ports and the motor buses behind them, leader
// detection, the saved port and set-up files, and the camera probe.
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

#include "hardware/camera_probe.hpp"
#include "hardware/motion.hpp"
#include "hardware/pyjson.hpp"
#include "hardware/serial_ports.hpp"
#include "py/console.hpp"
#include "py/errors.hpp"
#include "py/modules.hpp"
#include "py/records.hpp"
#include "py/runtime.hpp"
#include "py/wait.hpp"
#include "robotlib/motors.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;

namespace korvane::hardware {

namespace {

// ---------------------------------------------------------------- helpers

bool truthy(pyb::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw pyb::error_already_set();
  return r == 1;
}

// Outside text (device paths, descriptions, ids, paths) shown inside markup.
std::string esc(pyb::handle h) { return korvane::py::markup_escape(pyb::str(h).cast<std::string>()); }

void say(const pyb::module_& m, const std::string& markup) { m.attr("console").attr("print")(pyb::str(markup)); }

pyb::object rich(const char* module, const char* name) { return pyb::module_::import(module).attr(name); }

// Whether an error raised by Python is an ordinary one (not an interrupt or
// an exit request).
bool ordinary(pyb::error_already_set& e) { return e.matches(PyExc_Exception); }

pyb::object read_bytes_file(const pyb::object& path) {
  return path.attr("read_bytes")();
}

Json read_json_file(const pyb::object& path) {
  pyb::bytes raw = read_bytes_file(path);
  return parse_file_text(std::string(raw));
}

void require_object(const Json& doc, const std::string& what) {
  if (!doc.is_object()) throw pyb::type_error(what + " does not hold a JSON object");
}

pyb::object make_from_mapping(const pyb::object& cls, const pyb::object& value) {
  if (!pyb::isinstance<pyb::dict>(value)) {
    throw pyb::type_error(pyb::str(cls.attr("__name__")).cast<std::string>() + "() argument after ** must be a mapping, not " +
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

// ------------------------------------------------------------ port listing

pyb::object enumerate_ports(const pyb::module_& m) {
  std::vector<SerialPortEntry> entries;
  {
    pyb::gil_scoped_release nogil;
    entries = enumerate_serial_ports();
  }
  auto text = [](const std::optional<std::string>& s) -> pyb::object {
    if (!s) return pyb::none();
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
    if (filter_usb && e.attr("vid").is_none()) continue;
    out.append(info.attr("from_list_port_info")(e));
  }
  return out;
}

// ------------------------------------------------------------- discovery

pyb::tuple scan_port_for_motors(const pyb::module_& m, const pyb::object& port, const pyb::object& motor_type) {
  pyb::list families;
  if (!motor_type.is_none() && truthy(motor_type)) {
    families.append(motor_type);
  } else {
    for (auto f : m.attr("SUPPORTED_MOTOR_TYPES")) families.append(f);
  }
  for (auto family : families) {
    if (!pyb::isinstance<pyb::str>(family)) continue;
    const std::string name = family.cast<std::string>();
    try {
      auto bus_class = korvane::robotlib::motors_bus_class(name);
      if (!bus_class) continue;
      pyb::object found = korvane::robotlib::scan_port(*bus_class, port);
      if (!found.is_none() && truthy(found)) return pyb::make_tuple(found, family);
    } catch (pyb::error_already_set& e) {
      // A library that cannot be loaded or a scan that fails: the port
      // simply has no motors of this family.
      if (!ordinary(e)) throw;
    }
  }
  return pyb::make_tuple(pyb::none(), pyb::none());
}

// One worker thread per candidate port; results are taken in the order in
// which the scans finish.
class ScanPool {
 public:
  ScanPool(pyb::handle scan, pyb::handle motor_type, const std::vector<pyb::object>& devices)
      : tasks_(devices.size()) {
    for (std::size_t i = 0; i < devices.size(); ++i) tasks_[i].device = devices[i];
    try {
      for (std::size_t i = 0; i < devices.size(); ++i) {
        pyb::handle device = tasks_[i].device;
        threads_.emplace_back([this, i, scan, motor_type, device] { run(i, scan, motor_type, device); });
      }
    } catch (...) {
      cancelled_.store(true);
      close();
      throw;
    }
  }

  ~ScanPool() { close(); }

  // The index of the next task to finish; waits with the GIL released and
  // raises KeyboardInterrupt on Ctrl-C.
  std::size_t next_finished() {
    korvane::py::wait_interruptibly(mutex_, cv_, [this] { return !finished_.empty(); }, std::nullopt);
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t i = finished_.front();
    finished_.pop_front();
    return i;
  }

  // Tasks that have not begun their scan will not begin it.
  void cancel_pending() { cancelled_.store(true); }

  // Waits for every running scan to end. The scans cannot be stopped half
  // way, so an interrupt only ends the waiting for results, not this.
  void close() {
    if (threads_.empty()) return;
    {
      pyb::gil_scoped_release nogil;
      for (auto& t : threads_) t.join();
    }
    threads_.clear();
  }

  pyb::object take_result(std::size_t i) {
    Task& t = tasks_[i];
    if (t.error) {
      std::exception_ptr error = t.error;
      t.error = nullptr;
      std::rethrow_exception(error);
    }
    return t.result;
  }

 private:
  struct Task {
    pyb::object device;
    pyb::object result;  // None until the scan has run
    std::exception_ptr error;
  };

  void run(std::size_t i, pyb::handle scan, pyb::handle motor_type, pyb::handle device) {
    korvane::py::with_gil([&] {
      if (cancelled_.load()) return;
      try {
        tasks_[i].result = scan(device, motor_type);
      } catch (...) {
        tasks_[i].error = std::current_exception();
      }
    });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_.push_back(i);
    }
    cv_.notify_all();
  }

  std::vector<Task> tasks_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::size_t> finished_;
  std::atomic<bool> cancelled_{false};
};

pyb::object create_ports_table(const pyb::list& ports, const pyb::object& title) {
  pyb::object table = rich("rich.table", "Table")("title"_a = title, "show_header"_a = true, "header_style"_a = "bold cyan");
  table.attr("add_column")("Device", "style"_a = "green");
  table.attr("add_column")("Description");
  table.attr("add_column")("VID:PID", "style"_a = "dim");
  table.attr("add_column")("Motor Type", "style"_a = "yellow");
  table.attr("add_column")("Motors", "style"_a = "magenta");
  for (auto p : ports) {
    pyb::object vid = p.attr("vid"), pid = p.attr("pid");
    std::string vid_pid = "-";
    if (!vid.is_none() && truthy(vid)) {
      vid_pid = pyb::str("{:04X}").format(vid).cast<std::string>() + ":" +
                (pid.is_none() ? std::string("-") : pyb::str("{:04X}").format(pid).cast<std::string>());
    }
    pyb::object motor_type = p.attr("motor_type");
    pyb::object ids = p.attr("motor_ids");
    table.attr("add_row")(esc(p.attr("device")), esc(p.attr("description")), vid_pid,
                          (!motor_type.is_none() && truthy(motor_type)) ? esc(motor_type) : std::string("-"),
                          (!ids.is_none() && truthy(ids)) ? std::to_string(pyb::len(ids)) : std::string("-"));
  }
  return table;
}

pyb::list find_robot_ports(const pyb::module_& m, const pyb::object& motor_type, bool verbose, const pyb::object& limit,
                           bool filter_known_vids) {
  pyb::list listed = m.attr("list_serial_ports")("filter_usb"_a = true);
  if (pyb::len(listed) == 0) {
    if (verbose) {
      say(m, "[yellow]No USB serial ports found.[/yellow]");
      say(m, "Make sure your robot is connected via USB.");
    }
    return pyb::list();
  }

  std::vector<pyb::object> candidates;
  if (filter_known_vids) {
    pyb::object known = m.attr("KNOWN_MOTOR_ADAPTERS");
    for (auto p : listed) {
      pyb::object vid = p.attr("vid");
      if (known.attr("__contains__")(vid).cast<bool>()) candidates.push_back(pyb::reinterpret_borrow<pyb::object>(p));
    }
  }
  if (candidates.empty()) {
    for (auto p : listed) candidates.push_back(pyb::reinterpret_borrow<pyb::object>(p));
  }

  const bool given = !motor_type.is_none() && truthy(motor_type);
  if (verbose) {
    std::string mode = given ? "for " + esc(motor_type) + " motors" : std::string("(auto-detecting type)");
    say(m, "\nScanning " + std::to_string(candidates.size()) + " port(s) " + mode + "...");
  }

  long long wanted = 0;
  if (!limit.is_none()) wanted = limit.cast<long long>();

  std::vector<pyb::object> devices;
  for (const auto& c : candidates) devices.push_back(c.attr("device"));
  pyb::object scan = m.attr("scan_port_for_motors");

  pyb::list found;
  {
    ScanPool pool(scan, motor_type, devices);
    try {
      for (std::size_t taken = 0; taken < candidates.size(); ++taken) {
        std::size_t i = pool.next_finished();
        pyb::object result = pool.take_result(i);
        if (!result) continue;  // never scanned
        pyb::object motors = result[pyb::int_(0)];
        pyb::object family = result[pyb::int_(1)];
        if (motors.is_none() || !truthy(motors)) continue;
        pyb::object first = pyb::module_::import("builtins").attr("next")(pyb::iter(motors.attr("items")()));
        pyb::object& record = candidates[i];
        record.attr("motor_ids") = first[pyb::int_(1)];
        record.attr("baudrate") = first[pyb::int_(0)];
        record.attr("motor_type") = family;
        found.append(record);
        if (wanted != 0 && static_cast<long long>(pyb::len(found)) >= wanted) {
          pool.cancel_pending();
          break;
        }
      }
    } catch (...) {
      pool.close();
      throw;
    }
    pool.close();
  }

  if (verbose) {
    if (pyb::len(found) > 0) {
      m.attr("console").attr("print")(m.attr("_create_ports_table")(found, "title"_a = "Ports with Motors"));
      say(m, "\nFound [green]" + std::to_string(pyb::len(found)) + "[/green] port(s) with motors");
    } else {
      say(m, "[yellow]No motors found on any port.[/yellow]");
    }
  }
  return found;
}

// ------------------------------------------------------- leader detection

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<pyb::object> motor_id_list(const pyb::object& port) {
  std::vector<pyb::object> ids;
  pyb::object v = port.attr("motor_ids");
  if (v.is_none() || !truthy(v)) return ids;
  for (auto id : v) ids.push_back(pyb::reinterpret_borrow<pyb::object>(id));
  return ids;
}

std::optional<std::int64_t> as_int64(pyb::handle v) {
  try {
    return v.cast<std::int64_t>();
  } catch (pyb::cast_error&) {
    return std::nullopt;
  }
}

std::vector<MotorId> tracked_ids(const std::vector<pyb::object>& ids) {
  std::vector<MotorId> out;
  for (const auto& id : ids) {
    if (auto v = as_int64(id)) out.push_back(*v);
  }
  return out;
}

// One reading of a register from every motor of a bus. A motor whose read
// fails (an ordinary error, or not a triple) is left out of this reading.
Positions read_positions(korvane::robotlib::MotorBus& bus, const std::vector<pyb::object>& ids, long long addr,
                         long long size) {
  Positions out;
  for (const auto& id : ids) {
    try {
      pyb::object r = bus.read_register(addr, size, id);
      if (pyb::len(r) != 3) continue;
      auto key = as_int64(id);
      auto value = as_int64(r[pyb::int_(0)]);
      if (key && value) out[*key] = *value;
    } catch (pyb::error_already_set& e) {
      if (!ordinary(e)) throw;
    }
  }
  return out;
}

pyb::tuple manual_role_picker(const pyb::module_& m, const pyb::object& port_a, const pyb::object& port_b) {
  say(m, "\nWhich port is the [bold]LEADER[/bold] (the arm you move by hand)?");
  say(m, "  [1] " + esc(port_a.attr("device")));
  say(m, "  [2] " + esc(port_b.attr("device")));
  pyb::list choices;
  choices.append("1");
  choices.append("2");
  pyb::object answer = rich("rich.prompt", "Prompt").attr("ask")("Selection", "choices"_a = choices,
                                                                   "console"_a = m.attr("console"));
  if (pyb::str(answer).cast<std::string>() == "1") return pyb::make_tuple(port_a, port_b);
  return pyb::make_tuple(port_b, port_a);
}

pyb::tuple detect_leader_by_motion(const pyb::module_& m, const pyb::object& port_a, const pyb::object& port_b,
                                   double duration, std::int64_t threshold) {
  say(m, "\n[bold cyan]Move the LEADER arm now[/bold cyan] (the arm you control by hand).\nKeep the other arm still.");
  pyb::object type_a = port_a.attr("motor_type");
  pyb::object type_b = port_b.attr("motor_type");
  if (type_a.is_none() || !truthy(type_a) || type_b.is_none() || !truthy(type_b)) {
    throw pyb::value_error("Both ports must have a known motor_type before motion detection");
  }
  pyb::object table = m.attr("_PRESENT_POSITION_ADDR");
  pyb::object reg_a = table[type_a];
  pyb::object reg_b = table[type_b];
  const long long addr_a = reg_a[pyb::int_(0)].cast<long long>(), size_a = reg_a[pyb::int_(1)].cast<long long>();
  const long long addr_b = reg_b[pyb::int_(0)].cast<long long>(), size_b = reg_b[pyb::int_(1)].cast<long long>();
  const std::vector<pyb::object> ids_a = motor_id_list(port_a);
  const std::vector<pyb::object> ids_b = motor_id_list(port_b);

  pyb::object logger = pyb::module_::import("logging").attr("getLogger")("lerobot");
  pyb::object prev_level = logger.attr("level");
  logger.attr("setLevel")(pyb::module_::import("logging").attr("WARNING"));

  std::optional<korvane::robotlib::MotorBus> bus_a, bus_b;

  // Closes every bus that was opened and puts the logger back, whatever
  // happened; a failing step does not stop the later ones. The first failure
  // of the clean-up is what the caller gets.
  auto clean_up = [&]() -> std::exception_ptr {
    std::exception_ptr first;
    auto step = [&](auto&& fn) {
      try {
        fn();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    };
    if (bus_a) step([&] { bus_a->close_port(); });
    if (bus_b) step([&] { bus_b->close_port(); });
    step([&] { logger.attr("setLevel")(prev_level); });
    bus_a.reset();
    bus_b.reset();
    return first;
  };
  auto fail = [&](std::exception_ptr primary) {
    std::exception_ptr cleanup_error = clean_up();
    if (!cleanup_error) std::rethrow_exception(primary);
    pyb::object later = korvane::py::exception_object(cleanup_error);
    later.attr("__context__") = korvane::py::exception_object(primary);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(later.ptr())), later.ptr());
    throw pyb::error_already_set();
  };

  // A bus counts as open once its connection succeeded.
  auto open_bus = [&](const pyb::object& port, std::optional<korvane::robotlib::MotorBus>& slot) {
    const std::string type = port.attr("motor_type").cast<std::string>();
    auto cls = korvane::robotlib::motors_bus_class(type);
    if (!cls) throw pyb::value_error("no motor bus for motor type " + type);
    korvane::robotlib::MotorBus bus(*cls, port.attr("device"));
    bus.connect_without_handshake();
    slot.emplace(std::move(bus));
    slot->set_baudrate(port.attr("baudrate"));
  };

  std::int64_t total_a = 0, total_b = 0;
  try {
    open_bus(port_a, bus_a);
    open_bus(port_b, bus_b);

    Positions init_a = read_positions(*bus_a, ids_a, addr_a, size_a);
    Positions init_b = read_positions(*bus_b, ids_b, addr_b, size_b);
    MotionTracker track_a(tracked_ids(ids_a), std::move(init_a));
    MotionTracker track_b(tracked_ids(ids_b), std::move(init_b));
    const double end_time = monotonic() + duration;

    Spinner progress(m, pyb::str("[cyan]Detecting motion..."), "detect");
    try {
      while (monotonic() < end_time) {
        korvane::py::interruptible_sleep(0.1);
        Positions cur_a = read_positions(*bus_a, ids_a, addr_a, size_a);
        Positions cur_b = read_positions(*bus_b, ids_b, addr_b, size_b);
        track_a.sample(cur_a);
        track_b.sample(cur_b);
      }
    } catch (...) {
      progress.stop_quietly();
      throw;
    }
    progress.stop();
    total_a = track_a.total();
    total_b = track_b.total();
  } catch (...) {
    fail(std::current_exception());
  }
  if (std::exception_ptr e = clean_up()) std::rethrow_exception(e);

  switch (decide_leader(total_a, total_b, threshold)) {
    case LeaderChoice::First:
      say(m, "[green]Detected leader:[/green] " + esc(port_a.attr("device")));
      return pyb::make_tuple(port_a, port_b);
    case LeaderChoice::Second:
      say(m, "[green]Detected leader:[/green] " + esc(port_b.attr("device")));
      return pyb::make_tuple(port_b, port_a);
    case LeaderChoice::Undecided:
      break;
  }
  say(m, "[yellow]Could not detect motion automatically.[/yellow]");
  return m.attr("_manual_role_picker")(port_a, port_b);
}

// ------------------------------------------------------------ saved files

pyb::object config_dir() {
  pyb::object home = korvane::py::import_module("config").attr("HF_LEROBOT_HOME");
  return pyb::module_::import("pathlib").attr("Path")(home) / pyb::str("korvane");
}

pyb::object file_in_config_dir(const pyb::module_& m, const char* name) {
  pyb::object dir = m.attr("get_config_dir")();
  dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  return dir / pyb::str(name);
}

pyb::object save_port_config(const pyb::module_& m, const pyb::object& robot_id, const pyb::object& port_config) {
  pyb::object path = m.attr("get_ports_config_path")();
  Json doc = Json::object();
  if (truthy(path.attr("exists")())) {
    doc = read_json_file(path);
    require_object(doc, "ports.json");
  }
  pyb::dict one;
  one[robot_id] = port_config;
  Json member = link::py_to_json(one, kSavedJsonRules);
  for (auto& [key, value] : member.items()) doc[key] = value;
  write_saved_json(path, doc);
  return path;
}

pyb::object load_port_config(const pyb::module_& m, const pyb::object& robot_id) {
  pyb::object path = m.attr("get_ports_config_path")();
  if (!truthy(path.attr("exists")())) return pyb::none();
  Json doc = read_json_file(path);
  require_object(doc, "ports.json");
  if (!pyb::isinstance<pyb::str>(robot_id)) return pyb::none();
  const std::string key = robot_id.cast<std::string>();
  if (!doc.contains(key)) return pyb::none();
  return make_from_mapping(m.attr("RobotPortConfig"), link::json_to_py(doc[key]));
}

pyb::dict list_saved_configs(const pyb::module_& m) {
  pyb::object path = m.attr("get_ports_config_path")();
  pyb::dict out;
  if (!truthy(path.attr("exists")())) return out;
  Json doc = read_json_file(path);
  require_object(doc, "ports.json");
  pyb::object cls = m.attr("RobotPortConfig");
  for (auto& [key, value] : doc.items()) out[pyb::str(key)] = make_from_mapping(cls, link::json_to_py(value));
  return out;
}

pyb::object get_port_for_robot(const pyb::module_& m, const pyb::object& robot_id) {
  pyb::object record = m.attr("load_port_config")(robot_id);
  if (record.is_none()) return pyb::none();
  pyb::list ports = m.attr("list_serial_ports")("filter_usb"_a = false);
  pyb::dict by_device;
  for (auto p : ports) by_device[p.attr("device")] = p;
  pyb::object saved = record.attr("port");
  if (by_device.contains(saved)) return saved;
  pyb::object serial = record.attr("serial_number");
  if (serial.is_none() || !truthy(serial)) return pyb::none();
  for (auto p : ports) {
    pyb::object sn = p.attr("serial_number");
    if (sn.is_none() || !sn.equal(serial)) continue;
    pyb::object device = p.attr("device");
    say(m, "[yellow]Note:[/yellow] " + esc(robot_id) + " moved from " + esc(saved) + " to " + esc(device));
    record.attr("port") = device;
    m.attr("save_port_config")(robot_id, record);
    return device;
  }
  return pyb::none();
}

void show_saved_configs(const pyb::module_& m) {
  pyb::dict saved = m.attr("list_saved_configs")();
  if (pyb::len(saved) == 0) {
    say(m, "[yellow]No saved port configurations.[/yellow]");
    say(m, "Use [cyan]korvane configure <robot_id>[/cyan] to set up a robot.");
    return;
  }
  pyb::object table = rich("rich.table", "Table")("title"_a = "Saved Port Configurations", "show_header"_a = true,
                                                  "header_style"_a = "bold cyan");
  table.attr("add_column")("Robot ID", "style"_a = "green");
  table.attr("add_column")("Port");
  table.attr("add_column")("Description", "style"_a = "dim");
  table.attr("add_column")("Motors", "style"_a = "magenta");
  table.attr("add_column")("Status");
  for (auto item : saved) {
    pyb::object robot_id = pyb::reinterpret_borrow<pyb::object>(item.first);
    pyb::object record = pyb::reinterpret_borrow<pyb::object>(item.second);
    pyb::object current = m.attr("get_port_for_robot")(robot_id);
    // The port the lookup found now, where the arm really is.
    pyb::object port = current.is_none() ? record.attr("port") : current;
    pyb::object description = record.attr("description");
    pyb::object count = record.attr("motor_count");
    table.attr("add_row")(esc(robot_id), esc(port),
                          (!description.is_none() && truthy(description)) ? esc(description) : std::string("-"),
                          (!count.is_none() && truthy(count)) ? esc(count) : std::string("-"),
                          current.is_none() ? "[red]NOT FOUND[/red]" : "[green]OK[/green]");
  }
  m.attr("console").attr("print")(table);
}

pyb::object save_capture_setup(const pyb::module_& m, const pyb::object& setup) {
  pyb::object path = m.attr("get_setup_config_path")();
  write_saved_json(path, link::py_to_json(setup, kSavedJsonRules));
  say(m, "[dim]Config saved to " + esc(path) + "[/dim]");
  return path;
}

pyb::object load_capture_setup(const pyb::module_& m) {
  pyb::object path = m.attr("get_setup_config_path")();
  if (!truthy(path.attr("exists")())) return pyb::none();
  Json doc = read_json_file(path);
  require_object(doc, "setup.json");
  pyb::dict data = link::json_to_py(doc);
  auto member = [&](const char* key) -> pyb::object {
    if (!data.contains(key)) {
      PyErr_SetObject(PyExc_KeyError, pyb::str(key).ptr());
      throw pyb::error_already_set();
    }
    return data[key];
  };
  pyb::object role = m.attr("PortRoleConfig");
  pyb::object robot_type = member("robot_type");
  pyb::object teleop_type = member("teleop_type");
  pyb::object leader = make_from_mapping(role, member("leader"));
  pyb::object follower = make_from_mapping(role, member("follower"));
  pyb::object cameras = data.contains("cameras") ? pyb::object(data["cameras"]) : pyb::none();
  pyb::object selected = data.contains("selected_cameras") ? pyb::object(data["selected_cameras"]) : pyb::list();
  return m.attr("CaptureSetup")("robot_type"_a = robot_type, "teleop_type"_a = teleop_type, "leader"_a = leader,
                                "follower"_a = follower, "cameras"_a = cameras, "selected_cameras"_a = selected);
}

pyb::tuple resolve_setup_ports(const pyb::module_& m, const pyb::object& setup) {
  pyb::list ports = m.attr("list_serial_ports")("filter_usb"_a = true);
  pyb::dict by_serial;
  for (auto p : ports) {
    pyb::object sn = p.attr("serial_number");
    if (!sn.is_none() && truthy(sn)) by_serial[sn] = p.attr("device");  // a later port wins
  }
  pyb::object follower = setup.attr("follower");
  pyb::object leader = setup.attr("leader");
  pyb::object robot_port = by_serial.attr("get")(follower.attr("serial_number"));
  pyb::object teleop_port = by_serial.attr("get")(leader.attr("serial_number"));

  // Two arms behind one device (adapters that report the same serial
  // number) cannot both be used: neither counts as found.
  if (!robot_port.is_none() && !teleop_port.is_none() && robot_port.equal(teleop_port)) {
    return pyb::make_tuple(pyb::none(), pyb::none());
  }

  bool changed = false;
  if (!robot_port.is_none() && !robot_port.equal(follower.attr("last_port"))) {
    follower.attr("last_port") = robot_port;
    changed = true;
  }
  if (!teleop_port.is_none() && !teleop_port.equal(leader.attr("last_port"))) {
    leader.attr("last_port") = teleop_port;
    changed = true;
  }
  if (changed) m.attr("save_capture_setup")(setup);
  return pyb::make_tuple(robot_port, teleop_port);
}

// ------------------------------------------------------------ camera probe

// The OpenCV capture that the probe opens on each index, with the calls of
// cv2.VideoCapture that the probe makes. read() hands out no image.
struct VideoCapture {
  std::unique_ptr<CameraCapture> cap;
};

void bind_video_capture(pyb::module_& m) {
  if (auto* existing = pyb::detail::get_type_info(typeid(VideoCapture))) {
    m.attr("_VideoCapture") = pyb::handle(reinterpret_cast<PyObject*>(existing->type));
    return;
  }
  pyb::class_<VideoCapture>(m, "_VideoCapture")
      .def(pyb::init([](int index) {
             auto v = std::make_unique<VideoCapture>();
             pyb::gil_scoped_release nogil;
             v->cap = std::make_unique<CameraCapture>(index);
             return v;
           }),
           pyb::arg("index"))
      .def("isOpened", [](VideoCapture& v) { return v.cap->is_opened(); })
      .def("read",
           [](VideoCapture& v) {
             bool ok;
             {
               pyb::gil_scoped_release nogil;
               ok = v.cap->read_frame();
             }
             return pyb::make_tuple(ok, pyb::none());
           })
      .def("get", [](VideoCapture& v, int prop) { return v.cap->get(prop); })
      .def("release", [](VideoCapture& v) {
        pyb::gil_scoped_release nogil;
        v.cap->release();
      });
}

pyb::object kept_fps(const pyb::object& cut) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(cut.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
  if (overflow > 0) return cut;
  if (overflow < 0) return pyb::int_(10);
  return pyb::int_(camera_fps(v));
}

pyb::list detect_cameras(const pyb::module_& m, long long max_index) {
  auto int_ = pyb::module_::import("builtins").attr("int");
  pyb::list found;
  Spinner progress(m, pyb::str("[progress.description]{task.description}"), "[cyan]Scanning for cameras...");
  try {
    for (long long index = 0; index < max_index; ++index) {
      pyb::object cap = m.attr("_open_capture")(index);
      try {
        if (truthy(cap.attr("isOpened")())) {
          pyb::object frame = cap.attr("read")();
          if (truthy(frame[pyb::int_(0)])) {
            pyb::object width = int_(cap.attr("get")(frame_width_property()));
            pyb::object height = int_(cap.attr("get")(frame_height_property()));
            pyb::object fps = kept_fps(int_(cap.attr("get")(frame_rate_property())));
            found.append(pyb::make_tuple(index, width, height, fps));
          }
        }
      } catch (...) {
        std::exception_ptr error = std::current_exception();
        cap.attr("release")();
        std::rethrow_exception(error);
      }
      cap.attr("release")();
      if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
    }
  } catch (...) {
    progress.stop_quietly();
    throw;
  }
  progress.stop();
  return found;
}

// ---------------------------------------------------- interactive choice

pyb::object interactive_port_selection(const pyb::module_& m, const pyb::object& robot_id, const pyb::object& motor_type) {
  pyb::object panel = rich("rich.panel", "Panel")("Configuring port for [cyan]" + esc(robot_id) + "[/cyan]",
                                                  "title"_a = "Port Configuration", "border_style"_a = "blue");
  m.attr("console").attr("print")(panel);
  pyb::list ports = m.attr("find_robot_ports")("motor_type"_a = motor_type, "verbose"_a = true);
  const std::size_t n = pyb::len(ports);
  if (n == 0) {
    pyb::list usb = m.attr("list_serial_ports")();
    if (pyb::len(usb) == 0) {
      say(m, "\n[red]No USB serial ports found![/red]");
      say(m, "Make sure your robot is connected via USB.");
    } else {
      say(m, "\n[red]No motors found![/red]");
      say(m, "Make sure the robot is powered on and its USB adapter is connected.");
    }
    return pyb::none();
  }
  pyb::object chosen;
  if (n == 1) {
    chosen = ports[0];
    say(m, "\n[green]Found one port:[/green] " + esc(chosen.attr("device")));
    bool yes = truthy(rich("rich.prompt", "Confirm").attr("ask")("Use this port?", "default"_a = true,
                                                                  "console"_a = m.attr("console")));
    if (!yes) return pyb::none();
  } else {
    say(m, "\n[yellow]Multiple ports found. Select one:[/yellow]");
    pyb::list choices;
    for (std::size_t i = 0; i < n; ++i) {
      pyb::object p = ports[i];
      std::string line = "  [" + std::to_string(i + 1) + "] " + esc(p.attr("device")) + " - " + esc(p.attr("description"));
      pyb::object ids = p.attr("motor_ids");
      if (!ids.is_none() && truthy(ids)) line += " (" + std::to_string(pyb::len(ids)) + " motors)";
      say(m, line);
      choices.append(std::to_string(i + 1));
    }
    say(m, "  [0] Cancel");
    choices.append("0");
    std::string answer = pyb::str(rich("rich.prompt", "Prompt")
                                      .attr("ask")("Enter number", "choices"_a = choices, "show_choices"_a = false,
                                                   "console"_a = m.attr("console")))
                             .cast<std::string>();
    if (answer == "0") return pyb::none();
    chosen = ports[std::stoul(answer) - 1];
  }
  pyb::object ids = chosen.attr("motor_ids");
  pyb::object count = (!ids.is_none() && truthy(ids)) ? pyb::object(pyb::int_(pyb::len(ids))) : pyb::none();
  pyb::object record = m.attr("RobotPortConfig")("port"_a = chosen.attr("device"),
                                                 "serial_number"_a = chosen.attr("serial_number"),
                                                 "description"_a = chosen.attr("description"), "motor_count"_a = count);
  m.attr("save_port_config")(robot_id, record);
  say(m, "\n[green]Saved![/green] You can now use: [cyan]korvane show-config[/cyan]");
  return record;
}

}  // namespace

}  // namespace korvane::hardware

KORVANE_MODULE(ports) {
  using namespace korvane::hardware;
  namespace kp = korvane::py;
  kp::import_module("config");
  m.attr("__doc__") = "Serial ports, motor buses, leader detection, cameras and the saved hardware set-up.";
  m.attr("console") = kp::make_console();

  pyb::dict adapters;
  adapters[pyb::int_(0x1A86)] = "CH340 (Feetech/Waveshare)";
  adapters[pyb::int_(0x0403)] = "FTDI (Dynamixel)";
  adapters[pyb::int_(0x10C4)] = "CP210x (Silicon Labs)";
  adapters[pyb::int_(0x067B)] = "Prolific PL2303";
  adapters[pyb::int_(0x1546)] = "U2D2 (Dynamixel)";
  m.attr("KNOWN_MOTOR_ADAPTERS") = adapters;
  pyb::list families;
  families.append("feetech");
  families.append("dynamixel");
  m.attr("SUPPORTED_MOTOR_TYPES") = families;
  pyb::dict present;
  present["feetech"] = pyb::make_tuple(56, 2);
  present["dynamixel"] = pyb::make_tuple(132, 4);
  m.attr("_PRESENT_POSITION_ADDR") = present;

  // Records.
  pyb::object none = pyb::none();
  pyb::object port_info = kp::make_record(
      m, "PortInfo",
      {kp::required("device", "str"), kp::required("description", "str"), kp::required("manufacturer", "str | None"),
       kp::required("vid", "int | None"), kp::required("pid", "int | None"),
       kp::required("serial_number", "str | None"), kp::with_default("motor_ids", "list[int] | None", none),
       kp::with_default("baudrate", "int | None", none), kp::with_default("motor_type", "str | None", none)});
  port_info.attr("__doc__") = "A serial port, and the motors that a scan found behind it.";
  port_info.attr("from_list_port_info") = pyb::module_::import("builtins").attr("classmethod")(pyb::cpp_function(
      [](pyb::object cls, pyb::object port) { return port_info_from_entry(cls, port); }, pyb::arg("cls"),
      pyb::arg("port")));

  pyb::object entry = kp::make_record(
      m, "_SerialPortEntry",
      {kp::required("device", "str"), kp::required("description", "str | None"),
       kp::required("manufacturer", "str | None"), kp::required("vid", "int | None"), kp::required("pid", "int | None"),
       kp::required("serial_number", "str | None")});
  entry.attr("__doc__") = "A serial port as the operating system lists it.";

  kp::make_record(m, "RobotPortConfig",
                  {kp::required("port", "str"), kp::with_default("serial_number", "str | None", none),
                   kp::with_default("description", "str | None", none),
                   kp::with_default("motor_count", "int | None", none)})
      .attr("__doc__") = "Saved port configuration for a robot.";
  kp::make_record(m, "PortRoleConfig",
                  {kp::required("serial_number", "str"), kp::required("last_port", "str"),
                   kp::required("motor_type", "str"), kp::with_default("motor_count", "int | None", none)})
      .attr("__doc__") = "One arm of the saved set-up, found again by its adapter's USB serial number.";
  kp::make_record(m, "CaptureSetup",
                  {kp::required("robot_type", "str"), kp::required("teleop_type", "str"),
                   kp::required("leader", "PortRoleConfig"), kp::required("follower", "PortRoleConfig"),
                   kp::with_default("cameras", "dict | None", none),
                   kp::empty_list("selected_cameras", "list[str] | None")})
      .attr("__doc__") = "The saved capture set-up (setup.json).";

  pyb::module_ self = m;

  // Listing.
  m.def("_enumerate_serial_ports", [self]() { return enumerate_ports(self); },
        "The computer's serial ports as the operating system lists them.");
  m.def("list_serial_ports", [self](bool filter_usb) { return list_serial_ports(self, filter_usb); },
        pyb::arg("filter_usb") = true, "The serial ports, as PortInfo records (only USB ones by default).");

  // Discovery.
  m.def("scan_port_for_motors",
        [self](pyb::object port, pyb::object motor_type) { return scan_port_for_motors(self, port, motor_type); },
        pyb::arg("port"), pyb::arg("motor_type") = none, "Scans one port for a motor bus: (motors by baud rate, family).");
  m.def("find_robot_ports",
        [self](pyb::object motor_type, bool verbose, pyb::object limit, bool filter_known_vids) {
          return find_robot_ports(self, motor_type, verbose, limit, filter_known_vids);
        },
        pyb::arg("motor_type") = none, pyb::arg("verbose") = true, pyb::arg("limit") = none,
        pyb::arg("filter_known_vids") = true, "The USB serial ports with motors behind them, scanned in parallel.");
  m.def("_create_ports_table", [](pyb::list ports, pyb::object title) { return create_ports_table(ports, title); },
        pyb::arg("ports"), pyb::arg("title") = "USB Serial Ports");

  // Leader detection.
  m.def("detect_leader_by_motion",
        [self](pyb::object a, pyb::object b, double duration, std::int64_t threshold) {
          return detect_leader_by_motion(self, a, b, duration, threshold);
        },
        pyb::arg("port_a"), pyb::arg("port_b"), pyb::arg("duration") = 10.0, pyb::arg("threshold") = 30,
        "Tells the leader arm from the follower by motion: (leader, follower).");
  m.def("_manual_role_picker", [self](pyb::object a, pyb::object b) { return manual_role_picker(self, a, b); },
        pyb::arg("port_a"), pyb::arg("port_b"));

  // Saved robot ports.
  m.def("get_ports_config_path", [self]() { return file_in_config_dir(self, "ports.json"); },
        "Path of ports.json; creates the configuration directory.");
  m.def("save_port_config",
        [self](pyb::object robot_id, pyb::object cfg) { return save_port_config(self, robot_id, cfg); },
        pyb::arg("robot_id"), pyb::arg("port_config"));
  m.def("load_port_config", [self](pyb::object robot_id) { return load_port_config(self, robot_id); },
        pyb::arg("robot_id"));
  m.def("list_saved_configs", [self]() { return list_saved_configs(self); });
  m.def("get_port_for_robot", [self](pyb::object robot_id) { return get_port_for_robot(self, robot_id); },
        pyb::arg("robot_id"), "The robot's port now, following its adapter by serial number.");
  m.def("show_saved_configs", [self]() { show_saved_configs(self); });

  // Saved capture set-up.
  m.def("get_config_dir", []() { return config_dir(); }, "HF_LEROBOT_HOME/korvane (not created).");
  m.def("get_setup_config_path", [self]() { return file_in_config_dir(self, "setup.json"); },
        "Path of setup.json; creates the configuration directory.");
  m.def("save_capture_setup", [self](pyb::object setup) { return save_capture_setup(self, setup); }, pyb::arg("setup"));
  m.def("load_capture_setup", [self]() { return load_capture_setup(self); });
  m.def("resolve_setup_ports", [self](pyb::object setup) { return resolve_setup_ports(self, setup); },
        pyb::arg("setup"), "(robot_port, teleop_port): where the saved arms are now.");

  // Camera probe.
  bind_video_capture(m);
  m.attr("_open_capture") = m.attr("_VideoCapture");
  m.def("detect_cameras", [self](long long max_index) { return detect_cameras(self, max_index); },
        pyb::arg("max_index"), "Probes camera indices 0..max_index-1: [(index, width, height, fps)].");

  // The configure dialogue.
  m.def("interactive_port_selection",
        [self](pyb::object robot_id, pyb::object motor_type) { return interactive_port_selection(self, robot_id, motor_type); },
        pyb::arg("robot_id"), pyb::arg("motor_type") = none);
}
