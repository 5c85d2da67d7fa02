"""Camera probing (through a seam in place of OpenCV) and the camera entries."""
import math

import pytest

from conftest import run_python
from hardware_support import Recorder, out, ports  # noqa: F401

# Needs neither numpy nor a camera: runs on every interpreter built.
pytestmark = pytest.mark.portable

WIDTH, HEIGHT, FPS = 3, 4, 5  # OpenCV's property ids


@pytest.fixture
def cameras():
    import korvane.cameras
    return korvane.cameras


class FakeCapture:
    def __init__(self, index, devices, log):
        self.index = index
        self.spec = devices.get(index)
        self.log = log
        log.append(("open", index))

    def isOpened(self):
        return self.spec is not None

    def read(self):
        if self.spec.get("read_fails"):
            return False, None
        return True, object()

    def get(self, prop):
        return {WIDTH: self.spec.get("w", 640.0), HEIGHT: self.spec.get("h", 480.0), FPS: self.spec.get("fps", 30.0)}[prop]

    def release(self):
        self.log.append(("release", self.index))


@pytest.fixture
def devices(monkeypatch, ports):
    """devices({index: {"w": .., "h": .., "fps": .., "read_fails": ..}}); returns the call log."""
    log = []

    def attach(table):
        monkeypatch.setattr(ports, "_open_capture", lambda index: FakeCapture(index, table, log))
        return log
    return attach


@pytest.mark.parametrize("reported,kept", [
    (30.0, 30), (29.97, 29), (0.0, 30), (0.5, 30), (-0.5, 30), (5.0, 10), (9.9, 10), (-1.0, 10), (120.0, 120),
])
def test_frame_rate_rules(ports, devices, out, reported, kept):
    devices({0: {"fps": reported}})
    assert ports.detect_cameras(1) == [(0, 640, 480, kept)]


def test_probe_releases_every_capture(ports, devices, out):
    log = devices({1: {"w": 1280.9, "h": 0.0}, 2: {"read_fails": True}, 3: {}})
    assert ports.detect_cameras(4) == [(1, 1280, 0, 30), (3, 640, 480, 30)]
    assert log == [(kind, i) for i in range(4) for kind in ("open", "release")]
    assert out.text == ""


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_bad_property_ends_the_probe(ports, devices, out, bad):
    log = devices({0: {}, 1: {"h": bad}, 2: {}})
    with pytest.raises((ValueError, OverflowError)):
        ports.detect_cameras(3)
    assert log == [("open", 0), ("release", 0), ("open", 1), ("release", 1)]


NAMING_CASES = [
    ({}, 20, None, None),
    ({0: {}}, 0, None, None),
    ({3: {}}, 20, {"front": {"type": "opencv", "index_or_path": 3, "width": 640, "height": 480, "fps": 30}},
     "Detected 1 camera(s): idx=3 (640x480)"),
    ({0: {"w": 1920.0, "h": 1080.0, "fps": 60.0}, 2: {}}, 20,
     {"cam_0": {"type": "opencv", "index_or_path": 0, "width": 1920, "height": 1080, "fps": 60},
      "cam_1": {"type": "opencv", "index_or_path": 2, "width": 640, "height": 480, "fps": 30}},
     "Detected 2 camera(s): idx=0 (1920x1080), idx=2 (640x480)"),
    ({20: {}}, 20, None, None),
]


@pytest.mark.parametrize("table,max_index,expected,line", NAMING_CASES)
def test_camera_entries(cameras, devices, out, table, max_index, expected, line):
    devices(table)
    args = () if max_index == 20 else (max_index,)
    result = cameras.detect_camera_configs(*args)
    assert result == expected
    if expected:
        assert list(result) == list(expected)
        assert [list(e) for e in result.values()] == [["type", "index_or_path", "width", "height", "fps"]] * len(result)
    assert out.lines() == ([] if line is None else [line])


def test_spinner_on_a_terminal(ports, devices, monkeypatch):
    from rich.console import Console
    import io
    buf = io.StringIO()
    monkeypatch.setattr(ports, "console", Console(file=buf, force_terminal=True, width=80))
    devices({})
    assert ports.detect_cameras(2) == []
    assert "Scanning for cameras..." in buf.getvalue()


def test_real_probe_on_this_machine():
    # CI has no camera: nothing is found and nothing is printed. Where video
    # devices exist, what is found must be among them and well formed.
    import json
    import os
    proc = run_python("""
        import json
        import korvane.cameras as c
        print(json.dumps(c.detect_camera_configs(4)))
    """)
    *printed, last = proc.stdout.splitlines()
    found = json.loads(last)
    present = [i for i in range(4) if os.path.exists("/dev/video%d" % i)]
    if not present:
        assert (found, printed) == (None, [])
        assert "WARN" not in proc.stderr
        return
    if found is None:
        assert printed == []
        return
    names = ["front"] if len(found) == 1 else ["cam_%d" % i for i in range(len(found))]
    assert list(found) == names
    indexes = [e["index_or_path"] for e in found.values()]
    assert indexes == sorted(set(indexes)) and set(indexes) <= set(present), (indexes, present)
    for e in found.values():
        assert list(e) == ["type", "index_or_path", "width", "height", "fps"] and e["type"] == "opencv"
        assert all(isinstance(e[k], int) and e[k] > 0 for k in ("width", "height", "fps")), e
    assert printed[-1] == "Detected %d camera(s): %s" % (
        len(found), ", ".join("idx=%d (%dx%d)" % (e["index_or_path"], e["width"], e["height"]) for e in found.values()))
