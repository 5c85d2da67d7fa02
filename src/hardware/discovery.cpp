// korvane.ports: scans of a port for motors, one thread per port, and the
// table of ports.
#include "hardware/ports_internal.hpp"

namespace korvane::hardware::ports {

// Tries each motor family on the port in turn and returns the first non-empty scan result with the
// family that found it, or (None, None). A non-empty motor_type limits the search to that family;
// otherwise SUPPORTED_MOTOR_TYPES is tried in order, and non-string entries are skipped.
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
      // Families without a bus class are skipped rather than reported.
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
  // tasks_ is sized before any thread starts, so the Task slots never move while workers write to
  // them; each device is kept in its task so the handle given to a thread stays referenced.
  ScanPool(pyb::handle scan, pyb::handle motor_type, const std::vector<pyb::object>& devices) : tasks_(devices.size()) {
    for (std::size_t i = 0; i < devices.size(); ++i) tasks_[i].device = devices[i];
    try {
      for (std::size_t i = 0; i < devices.size(); ++i) {
        pyb::handle device = tasks_[i].device;
        threads_.emplace_back([this, i, scan, motor_type, device] { run(i, scan, motor_type, device); });
      }
    } catch (...) {
      // The flag stops tasks already started from scanning, and close joins them before the
      // exception leaves; a std::thread still joinable when destroyed would terminate the program.
      cancelled_.store(true);
      close();
      throw;
    }
  }

  ~ScanPool() { close(); }

  // The index of the next task to finish; waits with the GIL released and
  // raises KeyboardInterrupt on Ctrl-C.
  std::size_t next_finished() {
    korvane::py::wait_interruptibly(
        mutex_, cv_, [this] { return !finished_.empty(); }, std::nullopt);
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
    // Repeated calls do nothing, since the destructor and find_robot_ports may both call it.
    if (threads_.empty()) return;
    {
      // Workers need the GIL to finish their scans, so joining while holding it would never
      // return.
      korvane::py::WithoutGil nogil;
      for (auto& t : threads_) t.join();
    }
    threads_.clear();
  }

  pyb::object take_result(std::size_t i) {
    Task& t = tasks_[i];
    if (t.error) {
      std::exception_ptr error = t.error;
      // The error is cleared so that it is rethrown only once.
      t.error = nullptr;
      std::rethrow_exception(error);
    }
    // Stays a null object when the task was cancelled before scanning.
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
      // The flag is read under the GIL just before the scan; a scan already begun runs to its end.
      if (cancelled_.load()) return;
      try {
        tasks_[i].result = scan(device, motor_type);
      } catch (...) {
        tasks_[i].error = std::current_exception();
      }
    });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The index is queued whether the scan ran, failed or was skipped, so one next_finished call
      // per task never waits forever.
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
  pyb::object table =
      rich("rich.table", "Table")("title"_a = title, "show_header"_a = true, "header_style"_a = "bold cyan");
  table.attr("add_column")("Device", "style"_a = "green");
  table.attr("add_column")("Description");
  table.attr("add_column")("VID:PID", "style"_a = "dim");
  table.attr("add_column")("Motor Type", "style"_a = "yellow");
  table.attr("add_column")("Motors", "style"_a = "magenta");
  for (auto p : ports) {
    pyb::object vid = p.attr("vid"), pid = p.attr("pid");
    std::string vid_pid = "-";
    if (!vid.is_none() && truthy(vid)) {
      // Example: a vid of 0x12AB with no pid gives "12AB:-".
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
  // Only ports whose vid is in KNOWN_MOTOR_ADAPTERS are scanned; if none match, or filtering is
  // off, every listed port is.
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
  // A limit of None or 0 means no limit.
  if (!limit.is_none()) wanted = limit.cast<long long>();

  std::vector<pyb::object> devices;
  for (const auto& c : candidates) devices.push_back(c.attr("device"));
  pyb::object scan = m.attr("scan_port_for_motors");

  pyb::list found;
  {
    ScanPool pool(scan, motor_type, devices);
    try {
      // One result is taken per candidate in finishing order, so found follows the order in which
      // scans end, not the port order.
      for (std::size_t taken = 0; taken < candidates.size(); ++taken) {
        std::size_t i = pool.next_finished();
        pyb::object result = pool.take_result(i);
        if (!result) continue;  // never scanned
        pyb::object motors = result[pyb::int_(0)];
        pyb::object family = result[pyb::int_(1)];
        if (motors.is_none() || !truthy(motors)) continue;
        // Only the first item of the motors mapping is used: its key becomes the baudrate and its
        // value the motor ids.
        pyb::object first = pyb::module_::import("builtins").attr("next")(pyb::iter(motors.attr("items")()));
        pyb::object& record = candidates[i];
        record.attr("motor_ids") = first[pyb::int_(1)];
        record.attr("baudrate") = first[pyb::int_(0)];
        record.attr("motor_type") = family;
        found.append(record);
        if (wanted != 0 && static_cast<long long>(pyb::len(found)) >= wanted) {
          // Scans not yet begun are skipped; those still running are waited for by close.
          pool.cancel_pending();
          break;
        }
      }
    } catch (...) {
      // Running scans are joined before the error propagates, so no worker still writes into the
      // pool's tasks afterwards.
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

}  // namespace korvane::hardware::ports
