"""Serial-port listing, motor-port discovery and the configure dialogue."""
import json
import signal
import sys
import threading
import time

import pytest

from conftest import python_env, run_python
from hardware_support import answers, entry, listing, native, out, ports, sim  # noqa: F401

# Needs neither numpy nor a camera: runs on every interpreter built.
pytestmark = pytest.mark.portable


# ------------------------------------------------------------------ listing

def test_records_from_enumeration(ports, listing):
    listing([
        entry("/dev/ttyUSB0", "CH340", "QinHeng", 0x1A86, 0x7523, "A1"),
        native("/dev/ttyS0", description=""),
        entry("/dev/ttyACM0", None, None, 0, 0, None),
        native("/dev/rfcomm0", description=None),
    ])
    usb = ports.list_serial_ports()
    assert [p.device for p in usb] == ["/dev/ttyUSB0", "/dev/ttyACM0"]  # vid 0 is a USB port
    first = usb[0]
    assert (first.description, first.manufacturer, first.vid, first.pid, first.serial_number) == \
        ("CH340", "QinHeng", 0x1A86, 0x7523, "A1")
    assert usb[1].description == "Unknown"
    everything = ports.list_serial_ports(filter_usb=False)
    assert [p.device for p in everything] == ["/dev/ttyUSB0", "/dev/ttyS0", "/dev/ttyACM0", "/dev/rfcomm0"]
    assert [p.description for p in everything[1::2]] == ["Unknown", "Unknown"]
    assert (everything[1].vid, everything[1].pid, everything[1].serial_number) == (None, None, None)
    for p in everything:
        assert (p.motor_ids, p.baudrate, p.motor_type) == (None, None, None)


def test_listings_are_independent(ports, listing):
    listing([entry("/dev/ttyUSB0")])
    a = ports.list_serial_ports()
    a[0].motor_type = "feetech"
    assert ports.list_serial_ports()[0].motor_type is None


def test_enumeration_failure_reaches_caller(ports, monkeypatch, out):
    def broken():
        raise OSError(5, "enumeration failed")
    monkeypatch.setattr(ports, "_enumerate_serial_ports", broken)
    with pytest.raises(OSError, match="enumeration failed"):
        ports.find_robot_ports()
    assert out.text == ""


def test_port_info_record(ports):
    p = ports.PortInfo("/dev/x", "d", None, 1, 2, None)
    assert (p.motor_ids, p.baudrate, p.motor_type) == (None, None, None)
    assert p == ports.PortInfo(device="/dev/x", description="d", manufacturer=None, vid=1, pid=2, serial_number=None)
    with pytest.raises(TypeError):
        ports.PortInfo("/dev/x", "d")


def sysfs_serial_ports():
    """What the kernel shows of this machine's serial ports: {device: (vid, pid)}
    for every tty backed by a device, vid and pid None where it is not on USB."""
    import os
    found = {}
    base = "/sys/class/tty"
    for name in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        dev = os.path.join(base, name, "device")
        if not os.path.exists(dev):
            continue  # virtual terminals, ptys
        ids = (None, None)
        node = os.path.realpath(dev)
        while node != "/" and "/usb" in node:
            if os.path.exists(os.path.join(node, "idVendor")):
                with open(os.path.join(node, "idVendor")) as v, open(os.path.join(node, "idProduct")) as p:
                    ids = (int(v.read(), 16), int(p.read(), 16))
                break
            node = os.path.dirname(node)
        found["/dev/" + name] = ids
    return found


def test_real_enumeration_on_this_machine():
    # Whatever the machine has (CI: one legacy serial port, no USB), the
    # listing agrees with what the kernel shows.
    import os
    import stat
    proc = run_python("""
        import json
        import korvane.ports as p
        entries = p._enumerate_serial_ports()
        usb = p.list_serial_ports()
        assert [e.device for e in p.list_serial_ports(filter_usb=False)] == [e.device for e in entries]
        print(json.dumps({"all": [[e.device, e.vid, e.pid] for e in entries],
                          "usb": [[e.device, e.vid, e.pid] for e in usb]}))
    """)
    got = json.loads(proc.stdout)
    kernel = sysfs_serial_ports()
    devices = [d for d, _, _ in got["all"]]
    assert len(devices) == len(set(devices))
    for device, vid, pid in got["all"]:
        assert stat.S_ISCHR(os.stat(device).st_mode), device
        assert device in kernel, (device, sorted(kernel))
        assert (vid, pid) == kernel[device], device
    # Every USB serial port of the machine is listed, and only those, with their ids.
    assert sorted(map(tuple, got["usb"])) == sorted((d, v, p) for d, (v, p) in kernel.items() if v is not None)


# ---------------------------------------------------------------- discovery

FEETECH = {1000000: [1, 2, 3, 4, 5, 6]}
DYNAMIXEL = {57600: [1, 2, 3, 4, 5, 6]}


def test_scan_tries_feetech_first_and_absorbs_library_errors(ports, sim):
    sim.configure({
        "/dev/both": {"feetech": FEETECH, "dynamixel": DYNAMIXEL},
        "/dev/dxl": {"dynamixel": {1000000: [7], 57600: [1]}},
        "/dev/broken": {"scan_error": "no answer"},
        "/dev/empty": {},
    })
    assert ports.scan_port_for_motors("/dev/both") == (FEETECH, "feetech")
    assert ports.scan_port_for_motors("/dev/both", "dynamixel") == (DYNAMIXEL, "dynamixel")
    assert ports.scan_port_for_motors("/dev/dxl", "") == ({1000000: [7], 57600: [1]}, "dynamixel")
    for port in ("/dev/broken", "/dev/empty", "/dev/missing"):
        assert ports.scan_port_for_motors(port) == (None, None)
    sim.configure({"/dev/both": {"feetech": FEETECH}})
    for family in ("Feetech", "servo"):
        assert ports.scan_port_for_motors("/dev/both", family) == (None, None)
    assert sim.events("scan_start") == []


def test_scan_without_robot_library(ports, listing, out, monkeypatch):
    # No lerobot on the path at all: every port counts as one without motors.
    monkeypatch.setitem(sys.modules, "lerobot", None)
    listing([entry("/dev/ttyUSB0")])
    assert ports.find_robot_ports() == []
    assert out.lines()[-1] == "No motors found on any port."


def test_no_usb_ports(ports, listing, out, sim):
    listing([native("/dev/ttyS0")])
    assert ports.find_robot_ports() == []
    assert out.lines() == ["No USB serial ports found.", "Make sure your robot is connected via USB."]
    assert sim.events() == []


CANDIDATE_CASES = [
    # (listing, script devices with motors, scanned devices, found devices)
    ([entry("/dev/a", vid=0x2341), entry("/dev/b", vid=0xFFFF)], ["/dev/a", "/dev/b"],
     {"/dev/a", "/dev/b"}, {"/dev/a", "/dev/b"}),
    ([entry("/dev/a", vid=0x2341), entry("/dev/b", vid=0x0403), entry("/dev/c", vid=0x1546)], ["/dev/a", "/dev/b"],
     {"/dev/b", "/dev/c"}, {"/dev/b"}),
    ([entry("/dev/a", vid=0), entry("/dev/b", vid=0x10C4), native("/dev/ttyS0")], ["/dev/a", "/dev/b", "/dev/ttyS0"],
     {"/dev/b"}, {"/dev/b"}),
]


@pytest.mark.parametrize("entries,with_motors,scanned,found", CANDIDATE_CASES)
def test_known_vendor_ids_are_preferred(ports, listing, sim, entries, with_motors, scanned, found):
    listing(entries)
    sim.configure({d: {"feetech": FEETECH} for d in with_motors})
    result = ports.find_robot_ports(verbose=False)
    assert {p.device for p in result} == found
    assert {e[1] for e in sim.events("scan_start")} == scanned


def test_filter_off_scans_everything(ports, listing, sim):
    listing([entry("/dev/a", vid=0x2341), entry("/dev/b", vid=0x1A86)])
    sim.configure({"/dev/a": {"feetech": FEETECH}})
    assert [p.device for p in ports.find_robot_ports(verbose=False, filter_known_vids=False)] == ["/dev/a"]


def test_found_records_take_first_baud_rate(ports, listing, sim):
    listing([entry("/dev/a", serial_number="S1")])
    sim.configure({"/dev/a": {"feetech": {500000: [9], 1000000: [1, 2]}}})
    [p] = ports.find_robot_ports(verbose=False)
    assert (p.motor_ids, p.baudrate, p.motor_type, p.serial_number) == ([9], 500000, "feetech", "S1")


def test_scans_run_in_parallel_and_results_come_in_finishing_order(ports, listing, sim):
    listing([entry("/dev/slow"), entry("/dev/mid"), entry("/dev/fast"), entry("/dev/none")])
    sim.configure({
        "/dev/slow": {"feetech": FEETECH, "scan_delay": 1.2},
        "/dev/mid": {"dynamixel": DYNAMIXEL, "scan_delay": {"feetech": 0.3, "dynamixel": 0.3}},
        "/dev/fast": {"feetech": FEETECH, "scan_delay": 0.1},
        "/dev/none": {"scan_delay": 0.8},
    })
    t0 = time.monotonic()
    result = ports.find_robot_ports(verbose=False)
    took = time.monotonic() - t0
    assert [(p.device, p.motor_type) for p in result] == [
        ("/dev/fast", "feetech"), ("/dev/mid", "dynamixel"), ("/dev/slow", "feetech")]
    # Serial scans would take 1.2 + 0.6 + 0.1 + 1.6 s; parallel ones about the slowest.
    assert took < 2.5
    starts = [e[3] for e in sim.events("scan_start") if e[2] == "feetech"]
    assert max(starts) - min(starts) < 0.5


def test_limit_stops_collecting_but_waits_for_running_scans(ports, listing, sim):
    listing([entry("/dev/slow"), entry("/dev/fast")])
    sim.configure({
        "/dev/slow": {"feetech": FEETECH, "scan_delay": 0.8},
        "/dev/fast": {"feetech": FEETECH, "scan_delay": 0.1},
    })
    t0 = time.monotonic()
    result = ports.find_robot_ports(verbose=False, limit=1)
    assert [p.device for p in result] == ["/dev/fast"]
    assert time.monotonic() - t0 >= 0.7  # the slow scan was waited for
    assert len(sim.events("scan_end")) == 2
    assert len(ports.find_robot_ports(verbose=False, limit=0)) == 2


def test_collecting_thread_releases_the_gil(ports, listing, sim):
    listing([entry("/dev/a")])
    sim.configure({"/dev/a": {"feetech": FEETECH, "scan_delay": 0.6}})
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        ports.find_robot_ports(verbose=False)
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 20


def test_error_escaping_a_scan_reaches_caller_after_the_pool_closes(ports, listing, sim, monkeypatch, out):
    listing([entry("/dev/a"), entry("/dev/b")])
    sim.configure({"/dev/b": {"feetech": FEETECH, "scan_delay": 0.5}})
    real = ports.scan_port_for_motors

    def scan(port, motor_type=None):
        if port == "/dev/a":
            raise RuntimeError("scanner broke")
        return real(port, motor_type)

    monkeypatch.setattr(ports, "scan_port_for_motors", scan)
    with pytest.raises(RuntimeError, match="scanner broke"):
        ports.find_robot_ports()
    assert len(sim.events("scan_end")) == 1  # the running scan was waited for
    assert "Ports with Motors" not in out.text


def test_interrupt_from_library_in_a_scan(ports, listing, sim):
    listing([entry("/dev/a"), entry("/dev/b")])
    sim.configure({"/dev/a": {"scan_error": "KeyboardInterrupt"}, "/dev/b": {"feetech": FEETECH}})
    with pytest.raises(KeyboardInterrupt):
        ports.find_robot_ports(verbose=False)


def test_ctrl_c_while_collecting(tmp_path):
    script = tmp_path / "motors.json"
    script.write_text(json.dumps({"/dev/a": {"feetech": {"1000000": [1]}, "scan_delay": 2.0}}))
    code = """
        import os, signal, sys, threading, time, types
        import korvane.ports as p
        p._enumerate_serial_ports = lambda: [types.SimpleNamespace(device="/dev/a", description="x",
            manufacturer=None, vid=0x1A86, pid=1, serial_number=None)]
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        t0 = time.monotonic()
        try:
            p.find_robot_ports(verbose=False)
        except KeyboardInterrupt:
            print("interrupted after %.1f" % (time.monotonic() - t0))
    """
    proc = run_python(code, env=python_env(sim=True, extra={"KORVANE_SIM_MOTORS": str(script)}), timeout=30)
    assert proc.stdout.startswith("interrupted after")
    # The running scan ends before the interrupt passes on.
    assert 1.5 <= float(proc.stdout.split()[-1]) < 10


def test_verbose_output(ports, listing, sim, out):
    listing([entry("/dev/ttyUSB0", "USB [bold]Serial", vid=0x0403, pid=0x6014), entry("/dev/ttyUSB1", vid=0x0403, pid=0x6014),
             entry("/dev/ttyUSB2", "closing [/] tag", vid=0x0403, pid=0x6014)])
    sim.configure({"/dev/ttyUSB0": {"dynamixel": DYNAMIXEL},
                   "/dev/ttyUSB2": {"feetech": FEETECH, "scan_delay": 0.2}})
    result = ports.find_robot_ports()
    assert len(result) == 2
    text = out.text
    assert text.startswith("\nScanning 3 port(s) (auto-detecting type)...\n")
    assert "closing [/] tag" in text
    assert "Ports with Motors" in text
    row = next(line for line in out.lines() if "/dev/ttyUSB0" in line)
    assert "USB [bold]Serial" in row  # outside text shown as it is, not as markup
    assert "0403:6014" in row and "dynamixel" in row and " 6 " in row
    assert out.lines()[-2:] == ["", "Found 2 port(s) with motors"]


@pytest.mark.parametrize("motor_type,mode", [
    ("dynamixel", "for dynamixel motors"),
    ("Feetech", "for Feetech motors"),
    ("", "(auto-detecting type)"),
])
def test_scanning_line_and_family_choice(ports, listing, sim, out, motor_type, mode):
    listing([entry("/dev/ttyUSB0")])
    sim.configure({"/dev/ttyUSB0": {"feetech": FEETECH}})
    result = ports.find_robot_ports(motor_type=motor_type)
    assert out.lines()[1] == "Scanning 1 port(s) %s..." % mode
    if motor_type == "":
        assert [p.motor_type for p in result] == ["feetech"]
    else:
        assert result == []
        assert out.lines()[-1] == "No motors found on any port."


def test_quiet_discovery_prints_nothing(ports, listing, sim, out):
    for entries in ([], [entry("/dev/a")]):
        listing(entries)
        sim.configure({"/dev/a": {"feetech": FEETECH}})
        ports.find_robot_ports(verbose=False)
    assert out.text == ""


def test_ports_table_cells(ports, out):
    rows = [
        ports.PortInfo("/dev/a", "FTDI", None, 0x0403, 0x6014, None, [1, 2], 57600, "dynamixel"),
        ports.PortInfo("/dev/b", "[red]x", None, None, None, None),
        ports.PortInfo("/dev/c", "zero", None, 0, 0, None, [], None, ""),
        ports.PortInfo("/dev/d", "nopid", None, 0x1A86, None, None),
    ]
    table = ports._create_ports_table(rows)
    assert table.title == "USB Serial Ports"
    assert [c.header for c in table.columns] == ["Device", "Description", "VID:PID", "Motor Type", "Motors"]
    assert [c.style for c in table.columns] == ["green", "", "dim", "yellow", "magenta"]
    assert table.header_style == "bold cyan"
    out.console.print(table)
    lines = out.lines()
    cells = {line.split()[1]: line.split() for line in lines if line.startswith("│ /dev/")}
    assert cells["/dev/a"][5:10:2] == ["0403:6014", "dynamixel", "2"]
    assert "[red]x" in next(line for line in lines if "/dev/b" in line)
    assert cells["/dev/c"][5:10:2] == ["-", "-", "-"]
    assert "1A86:-" in next(line for line in lines if "/dev/d" in line)


# ------------------------------------------------------ configure dialogue

def saved_ports(ports):
    path = ports.get_ports_config_path()
    return json.loads(path.read_text()) if path.exists() else None


@pytest.mark.parametrize("robot_id", ["arm", "arm\\"])
def test_configure_without_ports(ports, listing, sim, out, robot_id):
    assert ports.interactive_port_selection(robot_id) is None
    assert "Configuring port for %s " % robot_id in out.text and "Port Configuration" in out.text
    assert "[/cyan]" not in out.text
    assert out.lines()[-2:] == ["No USB serial ports found!", "Make sure your robot is connected via USB."]
    assert saved_ports(ports) is None


def test_configure_ports_without_motors(ports, listing, sim, out):
    listing([entry("/dev/ttyUSB0")])
    assert ports.interactive_port_selection("arm") is None
    assert "No USB serial ports found!" not in out.text
    assert out.lines()[-2] == "No motors found!"
    assert saved_ports(ports) is None


@pytest.mark.parametrize("answer,saved", [("", True), ("y", True), ("n", False)])
def test_configure_single_port(ports, listing, sim, out, answers, answer, saved):
    listing([entry("/dev/ttyUSB0", "CH340", serial_number="S1")])
    sim.configure({"/dev/ttyUSB0": {"feetech": FEETECH}})
    answers(answer)
    result = ports.interactive_port_selection("my[arm]")
    assert "Configuring port for my[arm]" in out.text
    assert "Found one port: /dev/ttyUSB0" in out.text
    assert "Use this port? [y/n] (y):" in out.text
    if saved:
        assert result == ports.RobotPortConfig("/dev/ttyUSB0", "S1", "CH340", 6)
        assert saved_ports(ports) == {"my[arm]": {"port": "/dev/ttyUSB0", "serial_number": "S1",
                                                 "description": "CH340", "motor_count": 6}}
        assert out.lines()[-1] == "Saved! You can now use: korvane show-config"
    else:
        assert result is None and saved_ports(ports) is None
        assert out.text.endswith("(y): ")


def test_configure_menu(ports, listing, sim, out, answers, monkeypatch):
    listing([entry("/dev/a", "A"), entry("/dev/b", "B [x]")])
    sim.configure({"/dev/a": {"feetech": FEETECH, "scan_delay": 0.3}, "/dev/b": {"feetech": {1000000: [1]}}})
    ports.save_port_config("other", ports.RobotPortConfig("/dev/z"))
    answers("7", "2")  # not a choice, then the second port
    result = ports.interactive_port_selection("arm")
    lines = out.lines()
    menu = lines[lines.index("Multiple ports found. Select one:"):]
    assert menu[1:4] == ["  [1] /dev/b - B [x] (1 motors)", "  [2] /dev/a - A (6 motors)", "  [0] Cancel"]
    assert result.port == "/dev/a" and result.motor_count == 6
    assert list(saved_ports(ports)) == ["other", "arm"]


def test_configure_menu_cancel_and_port_without_ids(ports, listing, out, answers, monkeypatch):
    found = [ports.PortInfo("/dev/a", "A", None, 1, 1, None), ports.PortInfo("/dev/b", "B", None, 1, 1, None, [3])]
    monkeypatch.setattr(ports, "find_robot_ports", lambda motor_type=None, verbose=True: list(found))
    answers("0")
    assert ports.interactive_port_selection("arm") is None
    assert "  [1] /dev/a - A" in out.lines()
    assert out.text.endswith("Enter number: ")
    assert saved_ports(ports) is None
    answers("1")
    assert ports.interactive_port_selection("arm") == ports.RobotPortConfig("/dev/a", None, "A", None)


def test_configure_end_of_input(ports, listing, sim, out, answers):
    listing([entry("/dev/a")])
    sim.configure({"/dev/a": {"feetech": FEETECH}})
    answers()
    with pytest.raises(EOFError):
        ports.interactive_port_selection("arm")


def test_hardware_modules_load_lazily():
    proc = run_python("""
        import sys
        import korvane
        print(sorted(n for n in ("korvane.ports", "korvane.robots", "korvane.cameras") if n in sys.modules))
        import korvane.robots, korvane.cameras
        print("korvane.ports" in sys.modules)
        import korvane.ports
        print(isinstance(korvane.ports.console, __import__("rich.console").console.Console), "lerobot" in sys.modules)
    """)
    assert proc.stdout.split("\n")[:3] == ["[]", "False", "True False"]
