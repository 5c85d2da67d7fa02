// korvane.ports: which of two arms is the leader, from the motion the
// operator makes.
#include "hardware/ports_internal.hpp"

namespace korvane::hardware::ports {

// None and any falsy motor_ids give an empty list. Each id is kept as its Python object, so it
// goes back to the bus exactly as the scan stored it.
std::vector<pyb::object> motor_id_list(const pyb::object& port) {
  std::vector<pyb::object> ids;
  pyb::object v = port.attr("motor_ids");
  if (v.is_none() || !truthy(v)) return ids;
  for (auto id : v) ids.push_back(pyb::reinterpret_borrow<pyb::object>(id));
  return ids;
}

// Only a failed conversion becomes nullopt; any other error from the cast still propagates.
std::optional<std::int64_t> as_int64(pyb::handle v) {
  try {
    return v.cast<std::int64_t>();
  } catch (pyb::cast_error&) {
    return std::nullopt;
  }
}

// Ids that do not convert to int64 are dropped here, so the tracker follows only integer ids.
// read_positions still tries every original id.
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
      // Only the first element of the triple is used, as the position value.
      if (pyb::len(r) != 3) continue;
      auto key = as_int64(id);
      auto value = as_int64(r[pyb::int_(0)]);
      if (key && value) out[*key] = *value;
    } catch (pyb::error_already_set& e) {
      // Interrupts and exit requests propagate; any other Python error only drops this motor from
      // this one reading.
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
  pyb::object answer =
      rich("rich.prompt", "Prompt").attr("ask")("Selection", "choices"_a = choices, "console"_a = m.attr("console"));
  // The prompt only accepts "1" or "2", so any answer other than "1" makes port_b the leader.
  if (pyb::str(answer).cast<std::string>() == "1") return pyb::make_tuple(port_a, port_b);
  return pyb::make_tuple(port_b, port_a);
}

pyb::tuple detect_leader_by_motion(const pyb::module_& m, const pyb::object& port_a, const pyb::object& port_b,
                                   double duration, std::int64_t threshold) {
  say(m, "\n[bold cyan]Move the LEADER arm now[/bold cyan] (the arm you control by hand).\nKeep the other arm still.");
  pyb::object type_a = port_a.attr("motor_type");
  pyb::object type_b = port_b.attr("motor_type");
  // This is checked before any bus is opened, because motor_type both indexes the address table
  // and picks the bus class.
  if (type_a.is_none() || !truthy(type_a) || type_b.is_none() || !truthy(type_b)) {
    throw pyb::value_error("Both ports must have a known motor_type before motion detection");
  }
  pyb::object table = m.attr("_PRESENT_POSITION_ADDR");
  pyb::object reg_a = table[type_a];
  pyb::object reg_b = table[type_b];
  // Each table entry is (address, size); e.g. "feetech" gives addr 56, size 2, which are passed
  // unchanged to every read_register call.
  const long long addr_a = reg_a[pyb::int_(0)].cast<long long>(), size_a = reg_a[pyb::int_(1)].cast<long long>();
  const long long addr_b = reg_b[pyb::int_(0)].cast<long long>(), size_b = reg_b[pyb::int_(1)].cast<long long>();
  const std::vector<pyb::object> ids_a = motor_id_list(port_a);
  const std::vector<pyb::object> ids_b = motor_id_list(port_b);

  pyb::object logger = pyb::module_::import("logging").attr("getLogger")("lerobot");
  pyb::object prev_level = logger.attr("level");
  // The logger is lowered to WARNING for the whole detection; clean_up always puts prev_level
  // back.
  logger.attr("setLevel")(pyb::module_::import("logging").attr("WARNING"));

  // A slot stays empty until open_bus stores a connected bus in it, so clean_up closes only buses
  // that actually connected.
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
  // If clean-up succeeds, the original error is rethrown unchanged. If clean-up fails, the
  // clean-up error is raised instead, with the original attached as its __context__, so a Python
  // traceback shows both.
  auto fail = [&](std::exception_ptr primary) {
    std::exception_ptr cleanup_error = clean_up();
    if (!cleanup_error) std::rethrow_exception(primary);
    pyb::object later = korvane::py::exception_object(cleanup_error);
    later.attr("__context__") = korvane::py::exception_object(primary);
    // The Python error indicator is set from the exception object and its own type;
    // error_already_set then carries that state into C++.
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
    // The bus is stored only after the connection succeeds. If set_baudrate then throws, the slot
    // is already filled, so clean_up still closes the port.
    slot.emplace(std::move(bus));
    slot->set_baudrate(port.attr("baudrate"));
  };

  std::int64_t total_a = 0, total_b = 0;
  try {
    open_bus(port_a, bus_a);
    open_bus(port_b, bus_b);

    Positions init_a = read_positions(*bus_a, ids_a, addr_a, size_a);
    Positions init_b = read_positions(*bus_b, ids_b, addr_b, size_b);
    // These first readings become the fixed reference that every later sample is measured against.
    MotionTracker track_a(tracked_ids(ids_a), std::move(init_a));
    MotionTracker track_b(tracked_ids(ids_b), std::move(init_b));
    const double end_time = monotonic_time() + duration;

    Spinner progress(m, pyb::str("[cyan]Detecting motion..."), "detect");
    try {
      while (monotonic_time() < end_time) {
        // Readings are taken every 0.1 s, so duration 10 gives at most about 100 samples per arm,
        // and fewer when reads are slow.
        korvane::py::interruptible_sleep(0.1);
        Positions cur_a = read_positions(*bus_a, ids_a, addr_a, size_a);
        Positions cur_b = read_positions(*bus_b, ids_b, addr_b, size_b);
        track_a.sample(cur_a);
        track_b.sample(cur_b);
      }
    } catch (...) {
      // The spinner is removed without letting a display error replace the exception already
      // passing through.
      progress.stop_quietly();
      throw;
    }
    progress.stop();
    total_a = track_a.total();
    total_b = track_b.total();
  } catch (...) {
    // fail always throws, so control reaches the clean-up below only when detection finished.
    fail(std::current_exception());
  }
  // Even after a successful detection, a failure to close a bus or restore the logger still
  // reaches the caller.
  if (std::exception_ptr e = clean_up()) std::rethrow_exception(e);

  switch (decide_leader(total_a, total_b, threshold)) {
    case LeaderChoice::First:
      say(m, "[green]Detected leader:[/green] " + esc(port_a.attr("device")));
      return pyb::make_tuple(port_a, port_b);
    case LeaderChoice::Second:
      say(m, "[green]Detected leader:[/green] " + esc(port_b.attr("device")));
      return pyb::make_tuple(port_b, port_a);
    case LeaderChoice::Undecided: break;
  }
  say(m, "[yellow]Could not detect motion automatically.[/yellow]");
  // The picker is looked up on the module rather than called directly, so whatever
  // _manual_role_picker is bound to there at call time is what runs.
  return m.attr("_manual_role_picker")(port_a, port_b);
}

}  // namespace korvane::hardware::ports
