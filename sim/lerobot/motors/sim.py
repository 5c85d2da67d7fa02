"""The script behind the simulated motor buses.

A script maps a serial device path to what is behind it::

    configure({
        "/dev/ttyUSB0": {
            "feetech": {1000000: [1, 2, 3, 4, 5, 6]},   # baud rate -> ids that answer
            "scan_delay": 0.3,                           # seconds one scan takes
            "positions": {1: [2048, 2048, 2100]},        # values of successive reads
        },
    })

Per device, all optional:

- ``"feetech"`` / ``"dynamixel"``: the motors of that family, by baud rate, in
  the order a scan reports them. A family that is missing answers nothing.
- ``"scan_delay"``: seconds each scan of the device takes (a number, or a map
  from family to seconds).
- ``"scan_error"``: text; every scan of the device raises ConnectionError with
  it. ``"KeyboardInterrupt"`` raises that instead.
- ``"connect_error"``, ``"baudrate_error"``, ``"close_error"``: text; that
  bus operation raises ConnectionError with it.
- ``"positions"``: motor id -> list of raw values returned by successive
  register reads of the present position on one bus (the last value repeats;
  a motor without a list reads 0). A list item may instead be ``"error"``
  (the read raises ConnectionError), ``"short"`` (the read returns a pair) or
  ``"interrupt"`` (the read raises KeyboardInterrupt).

A device that is not in the script cannot be opened: scans and connections
raise ConnectionError, as for an unplugged adapter.

The script can also come from a JSON file named by the environment variable
``KORVANE_SIM_MOTORS`` (read on first use), for tests that run a program.

Every bus operation is recorded; ``events()`` returns the record and
``open_ports()`` the devices whose port is open now.
"""

import json
import os
import threading
import time

from lerobot.errors import DeviceAlreadyConnectedError, DeviceNotConnectedError

PRESENT_POSITION = {"feetech": (56, 2), "dynamixel": (132, 4)}

_lock = threading.Lock()
_script = None
_events = []
_open = {}


def _normalise(script):
    out = {}
    for device, spec in (script or {}).items():
        spec = dict(spec)
        for family in PRESENT_POSITION:
            if family in spec:
                spec[family] = {int(b): [int(i) for i in ids] for b, ids in spec[family].items()}
        if "positions" in spec:
            spec["positions"] = {int(k): list(v) for k, v in spec["positions"].items()}
        out[device] = spec
    return out


def configure(script):
    """Replaces the script and clears the record of events."""
    global _script
    with _lock:
        _script = _normalise(script)
        _events.clear()
        _open.clear()


def reset():
    configure({})


def script():
    global _script
    with _lock:
        if _script is None:
            path = os.environ.get("KORVANE_SIM_MOTORS")
            data = {}
            if path:
                with open(path, encoding="utf-8") as f:
                    data = json.load(f)
            _script = _normalise(data)
        return _script


def device(port):
    return script().get(port)


def record(*event):
    with _lock:
        _events.append(event)


def events(kind=None):
    with _lock:
        return [e for e in _events if kind is None or e[0] == kind]


def open_ports():
    with _lock:
        return sorted(p for p, n in _open.items() if n > 0)


def _mark_open(port, delta):
    with _lock:
        _open[port] = _open.get(port, 0) + delta


class PortHandler:
    def __init__(self, port):
        self.port_name = port
        self.is_open = False

    def openPort(self):
        spec = device(self.port_name)
        if spec is None:
            return False
        self.is_open = True
        _mark_open(self.port_name, 1)
        return True

    def closePort(self):
        spec = device(self.port_name) or {}
        record("close", self.port_name)
        if spec.get("close_error"):
            raise ConnectionError(spec["close_error"])
        if self.is_open:
            self.is_open = False
            _mark_open(self.port_name, -1)


class SimMotorsBus:
    """A motor bus on one scripted serial device."""

    family = None

    def __init__(self, port, motors, calibration=None):
        if not isinstance(port, str):
            raise TypeError(f"port must be a str, not {type(port).__name__}")
        if not isinstance(motors, dict):
            raise TypeError(f"motors must be a dict, not {type(motors).__name__}")
        self.port = port
        self.motors = motors
        self.calibration = calibration or {}
        self.port_handler = PortHandler(port)
        self._baudrate = None
        self._reads = {}
        record("create", port, self.family)

    @property
    def is_connected(self):
        return self.port_handler.is_open

    @classmethod
    def scan_port(cls, port, *args, **kwargs):
        spec = device(port)
        record("scan_start", port, cls.family, time.monotonic())
        try:
            if spec is None:
                raise ConnectionError(f"Could not open port '{port}'")
            delay = spec.get("scan_delay", 0.0)
            if isinstance(delay, dict):
                delay = delay.get(cls.family, 0.0)
            if delay:
                time.sleep(delay)
            err = spec.get("scan_error")
            if err == "KeyboardInterrupt":
                raise KeyboardInterrupt
            if err:
                raise ConnectionError(err)
            return {b: list(ids) for b, ids in spec.get(cls.family, {}).items()}
        finally:
            record("scan_end", port, cls.family, time.monotonic())

    def _connect(self, handshake=True):
        if self.is_connected:
            raise DeviceAlreadyConnectedError(f"{self.port} is already connected")
        spec = device(self.port)
        record("connect", self.port, handshake)
        if spec is not None and spec.get("connect_error"):
            raise ConnectionError(spec["connect_error"])
        if not self.port_handler.openPort():
            raise ConnectionError(f"Failed to open port '{self.port}'.")

    def connect(self, handshake=True):
        self._connect(handshake)

    def set_baudrate(self, baudrate):
        if not self.is_connected:
            raise DeviceNotConnectedError(f"{self.port} is not connected")
        spec = device(self.port) or {}
        record("set_baudrate", self.port, baudrate)
        if spec.get("baudrate_error"):
            raise ConnectionError(spec["baudrate_error"])
        self._baudrate = baudrate

    def _read(self, address, length, motor_id, *, num_retry=0, raise_on_error=True, err_msg=""):
        if not self.is_connected:
            raise DeviceNotConnectedError(f"{self.port} is not connected")
        if (address, length) != PRESENT_POSITION[self.family]:
            raise ValueError(f"unexpected register {address} ({length} bytes) for {self.family} motors")
        spec = device(self.port) or {}
        answering = spec.get(self.family, {}).get(self._baudrate, [])
        if motor_id not in answering:
            raise ConnectionError(f"Failed to read id={motor_id} on port={self.port}: no status packet")
        n = self._reads.get(motor_id, 0)
        self._reads[motor_id] = n + 1
        seq = spec.get("positions", {}).get(motor_id, [0])
        value = seq[min(n, len(seq) - 1)]
        record("read", self.port, motor_id, value)
        if value == "error":
            raise ConnectionError(f"Failed to read id={motor_id} on port={self.port}")
        if value == "interrupt":
            raise KeyboardInterrupt
        if value == "short":
            return (0, 0)
        return (value, 0, 0)

    def disconnect(self, disable_torque=True):
        self.port_handler.closePort()
