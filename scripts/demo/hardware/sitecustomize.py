"""The demo's stand-in hardware, for the `korvane` process only.

scripts/demo puts this folder (and sim/, the robot library's stand-in) on the
PYTHONPATH of the `korvane` command it runs. When KORVANE_DEMO_HARDWARE names
a JSON file, the computer seems to have the serial ports and cameras listed
there, in place of what libserialport and OpenCV would find:

    {"ports": [{"device": "/dev/ttyACM0", "description": ..., "manufacturer": ...,
                "vid": 6790, "pid": 29987, "serial_number": "..."}, ...],
     "cameras": {"0": {"width": 640, "height": 480, "fps": 30}, ...}}

The motors behind the ports are the robot library stand-in's, scripted by the
file named in KORVANE_SIM_MOTORS.
"""
import json
import os
import types

# OpenCV's property ids for width, height and frame rate.
_WIDTH, _HEIGHT, _FPS = 3, 4, 5


class _Capture:
    """What the camera probe sees of one device index."""

    def __init__(self, spec):
        self.spec = spec

    def isOpened(self):
        return self.spec is not None

    def read(self):
        return True, object()

    def get(self, prop):
        key = {_WIDTH: "width", _HEIGHT: "height", _FPS: "fps"}.get(prop)
        return float(self.spec.get(key, 0)) if key else 0.0

    def release(self):
        pass


def _install(path):
    with open(path, encoding="utf-8") as f:
        hardware = json.load(f)
    entries = [types.SimpleNamespace(**entry) for entry in hardware.get("ports", [])]
    cameras = {int(k): v for k, v in hardware.get("cameras", {}).items()}

    import korvane.ports as ports

    ports._enumerate_serial_ports = lambda: list(entries)
    ports._open_capture = lambda index: _Capture(cameras.get(index))


if os.environ.get("KORVANE_DEMO_HARDWARE"):
    _install(os.environ["KORVANE_DEMO_HARDWARE"])
