"""The saved files: ports.json (a port per robot id) and setup.json (the
capture set-up), their exact layout, reading rules and re-mapping."""
import json
import os
import pathlib
import resource
import signal
import subprocess

import pytest

from conftest import run_python
from hardware_support import entry, listing, native, out, ports  # noqa: F401

# Needs neither numpy nor a camera: runs on every interpreter built.
pytestmark = pytest.mark.portable

GOLDEN = pathlib.Path(__file__).parent / "golden"


def golden_setup(ports):
    return ports.CaptureSetup(
        robot_type="so101_follower",
        teleop_type="so101_leader",
        leader=ports.PortRoleConfig("5A7A0185\u00e9", "/dev/ttyACM1", "feetech", 6),
        follower=ports.PortRoleConfig("58FA1019\U0001F916", '/dev/serial/by-id/usb-1a86_"x"\\y', "feetech"),
        cameras={
            "cam_0": {"type": "opencv", "index_or_path": 2, "width": 640, "height": 480, "fps": 30},
            "cam_1": {"type": "opencv", "index_or_path": 0, "width": 1280, "height": 720, "fps": 10},
        },
        selected_cameras=["observation.images.cam_1", "tab\there"],
    )


def plain_setup(ports, leader_sn="L1", follower_sn="F1", leader_port="/dev/ttyACM1", follower_port="/dev/ttyACM0"):
    return ports.CaptureSetup("so101_follower", "so101_leader",
                              ports.PortRoleConfig(leader_sn, leader_port, "feetech", 6),
                              ports.PortRoleConfig(follower_sn, follower_port, "feetech", 6))


def config_dir():
    return pathlib.Path(os.environ["HF_LEROBOT_HOME"]) / "korvane"


# -------------------------------------------------------------- setup.json

def test_setup_golden_layout_and_round_trip(ports, out):
    setup = golden_setup(ports)
    path = ports.save_capture_setup(setup)
    assert path == config_dir() / "setup.json"
    assert path.read_bytes() == (GOLDEN / "setup.json").read_bytes()
    assert out.lines() == ["Config saved to %s" % path]
    loaded = ports.load_capture_setup()
    assert loaded == setup
    assert list(loaded.cameras) == ["cam_0", "cam_1"]


def test_setup_without_cameras(ports, out):
    ports.save_capture_setup(plain_setup(ports))
    text = (config_dir() / "setup.json").read_text()
    assert '"cameras": null,\n  "selected_cameras": []\n}' in text and not text.endswith("\n")


def test_first_load_creates_directory(ports):
    assert not config_dir().exists()
    assert ports.load_capture_setup() is None
    assert config_dir().is_dir()


def test_config_dir_follows_setting(ports, monkeypatch, tmp_path):
    import korvane.config
    assert ports.get_config_dir() == config_dir()
    assert not config_dir().exists()  # looking it up creates nothing
    monkeypatch.setattr(korvane.config, "HF_LEROBOT_HOME", str(tmp_path / "elsewhere"))
    assert ports.get_setup_config_path() == tmp_path / "elsewhere" / "korvane" / "setup.json"
    monkeypatch.setattr(korvane.config, "HF_LEROBOT_HOME", "")
    monkeypatch.chdir(tmp_path)
    assert str(ports.get_setup_config_path()) == os.path.join("korvane", "setup.json")
    assert (tmp_path / "korvane").is_dir()


BASE = {"robot_type": "r", "teleop_type": "t",
        "leader": {"serial_number": "L", "last_port": "/dev/a", "motor_type": "feetech", "motor_count": 6},
        "follower": {"serial_number": "F", "last_port": "/dev/b", "motor_type": "feetech"}}


def variant(**changes):
    doc = json.loads(json.dumps(BASE))
    for key, value in changes.items():
        if value is KeyError:
            doc.pop(key)
        else:
            doc[key] = value
    return json.dumps(doc)


LOAD_CASES = [
    ("no_optional_members", variant(), dict(cameras=None, selected_cameras=[])),
    ("selection_null", variant(selected_cameras=None), dict(selected_cameras=None)),
    ("extra_top_level_member", variant(comment="hi"), dict(cameras=None)),
    ("camera_order_kept", variant(cameras={"b": {"fps": 1}, "a": {"fps": 2}}),
     dict(cameras={"b": {"fps": 1}, "a": {"fps": 2}})),
    ("values_as_read", variant(cameras=[1], robot_type=5), dict(cameras=[1], robot_type=5)),
    ("other_layout", '{"robot_type":"r","teleop_type":"t","leader":{"serial_number":"L","last_port":"/dev/a",'
                     '"motor_type":"m"},"follower":{"serial_number":"F","last_port":"/dev/b","motor_type":"m"}}',
     dict(robot_type="r")),
]


@pytest.mark.parametrize("name,text,expect", LOAD_CASES, ids=[c[0] for c in LOAD_CASES])
def test_setup_load_variants(ports, name, text, expect):
    (config_dir()).mkdir(parents=True)
    (config_dir() / "setup.json").write_text(text)
    setup = ports.load_capture_setup()
    assert setup.follower.motor_count is None
    for key, value in expect.items():
        assert getattr(setup, key) == value


BAD_SETUPS = [
    ("not_json", "{", json.JSONDecodeError),
    ("empty", "", json.JSONDecodeError),
    ("number_out_of_range", '{"robot_type": 1e400}', json.JSONDecodeError),
    ("too_deep", '{"robot_type": %s%s}' % ("[" * 100000, "]" * 100000), json.JSONDecodeError),
    ("array", "[]", TypeError),
    ("missing_robot_type", variant(robot_type=KeyError), KeyError),
    ("missing_follower", variant(follower=KeyError), KeyError),
    ("leader_not_object", variant(leader="x"), TypeError),
    ("leader_extra_member", variant(leader=dict(BASE["leader"], extra=1)), TypeError),
    ("follower_without_last_port", variant(follower={"serial_number": "F", "motor_type": "m"}), TypeError),
]


@pytest.mark.parametrize("name,text,error", BAD_SETUPS, ids=[c[0] for c in BAD_SETUPS])
def test_setup_load_errors(ports, name, text, error):
    config_dir().mkdir(parents=True)
    (config_dir() / "setup.json").write_text(text)
    with pytest.raises(error) as info:
        ports.load_capture_setup()
    if name.startswith("missing_"):
        assert info.value.args == (name[len("missing_"):],)


def test_config_dir_blocked_by_a_file(ports, out):
    config_dir().parent.mkdir(parents=True)
    config_dir().write_text("not a folder")
    with pytest.raises(OSError):
        ports.load_capture_setup()
    with pytest.raises(OSError):
        ports.save_capture_setup(plain_setup(ports))
    assert out.text == ""


def test_failed_write_leaves_old_file_intact():
    # A file-size limit makes every write beyond 200 bytes fail, as a full disk would.
    code = """
        import os, resource, signal, pathlib
        import korvane.ports as p
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        role = p.PortRoleConfig("S", "/dev/a", "feetech", 6)
        small = p.CaptureSetup("r", "t", role, role)
        path = p.save_capture_setup(small)
        p.save_port_config("arm", p.RobotPortConfig("/dev/a"))
        old_setup, old_ports = path.read_bytes(), p.get_ports_config_path().read_bytes()
        big = p.CaptureSetup("r", "t", role, role, cameras={"c%d" % i: {"fps": 30} for i in range(50)})
        resource.setrlimit(resource.RLIMIT_FSIZE, (200, 200))
        for attempt in (lambda: p.save_capture_setup(big),
                        lambda: p.save_port_config("x" * 300, p.RobotPortConfig("/dev/b"))):
            try:
                attempt()
            except OSError as e:
                print("failed", e.errno == 27)
        assert path.read_bytes() == old_setup
        assert p.get_ports_config_path().read_bytes() == old_ports
        print(sorted(os.listdir(path.parent)))
    """
    proc = run_python(code)
    assert proc.stdout.splitlines()[-3:] == ["failed True", "failed True", "['ports.json', 'setup.json']"]


def test_saved_file_keeps_its_mode(ports, out):
    path = ports.save_capture_setup(plain_setup(ports))
    path.chmod(0o640)
    ports.save_capture_setup(plain_setup(ports))
    assert path.stat().st_mode & 0o777 == 0o640


def test_save_message_escapes_path(ports, out, monkeypatch, tmp_path):
    import korvane.config
    monkeypatch.setattr(korvane.config, "HF_LEROBOT_HOME", str(tmp_path / "[bold]x"))
    path = ports.save_capture_setup(plain_setup(ports))
    assert out.lines() == ["Config saved to %s" % path]


# --------------------------------------------------------------- re-mapping

REMAP_CASES = [
    # (listing, expected result, expected saved last ports (follower, leader) or None when not saved)
    ("both_in_place", [entry("/dev/ttyACM0", serial_number="F1"), entry("/dev/ttyACM1", serial_number="L1")],
     ("/dev/ttyACM0", "/dev/ttyACM1"), None),
    ("follower_moved_leader_gone", [entry("/dev/ttyACM5", serial_number="F1")],
     ("/dev/ttyACM5", None), ("/dev/ttyACM5", "/dev/ttyACM1")),
    ("both_moved", [entry("/dev/ttyACM7", serial_number="L1"), entry("/dev/ttyACM6", serial_number="F1")],
     ("/dev/ttyACM6", "/dev/ttyACM7"), ("/dev/ttyACM6", "/dev/ttyACM7")),
    ("later_duplicate_wins", [entry("/dev/x", serial_number="F1"), entry("/dev/y", serial_number="F1"),
                              entry("/dev/ttyACM1", serial_number="L1")],
     ("/dev/y", "/dev/ttyACM1"), ("/dev/y", "/dev/ttyACM1")),
    ("non_usb_port_ignored", [native("/dev/ttyACM0"), entry("/dev/ttyACM1", serial_number="L1")],
     (None, "/dev/ttyACM1"), None),
    ("nothing_connected", [], (None, None), None),
]


@pytest.mark.parametrize("name,entries,result,saved", REMAP_CASES, ids=[c[0] for c in REMAP_CASES])
def test_resolve_setup_ports(ports, listing, out, name, entries, result, saved):
    listing(entries)
    setup = plain_setup(ports)
    assert ports.resolve_setup_ports(setup) == result
    path = config_dir() / "setup.json"
    if saved is None:
        assert not path.exists() and out.text == ""
    else:
        assert (setup.follower.last_port, setup.leader.last_port) == saved
        doc = json.loads(path.read_text())
        assert (doc["follower"]["last_port"], doc["leader"]["last_port"]) == saved
        assert out.lines() == ["Config saved to %s" % path]


def test_empty_serial_never_matches(ports, listing, out):
    listing([entry("/dev/ttyACM0", serial_number=None), entry("/dev/ttyACM1", serial_number="")])
    assert ports.resolve_setup_ports(plain_setup(ports, leader_sn="", follower_sn="")) == (None, None)


def test_arms_sharing_one_device_count_as_not_found(ports, listing, out):
    listing([entry("/dev/ttyACM3", serial_number="SAME")])
    setup = plain_setup(ports, leader_sn="SAME", follower_sn="SAME")
    assert ports.resolve_setup_ports(setup) == (None, None)
    assert setup.follower.last_port == "/dev/ttyACM0" and setup.leader.last_port == "/dev/ttyACM1"
    assert not (config_dir() / "setup.json").exists()


# --------------------------------------------------------------- ports.json

def test_ports_golden_layout_and_member_order(ports):
    ports.save_port_config("my_follower", ports.RobotPortConfig("/dev/old", "x", "y", 1))
    ports.save_port_config("leader [main]", ports.RobotPortConfig("/dev/ttyACM1"))
    path = ports.save_port_config("my_follower", ports.RobotPortConfig(
        "/dev/ttyACM0", "58FA1019", "USB Single Serial \u2013 CH343", 6))
    assert path == config_dir() / "ports.json"
    assert path.read_bytes() == (GOLDEN / "ports.json").read_bytes()
    assert ports.load_port_config("leader [main]") == ports.RobotPortConfig("/dev/ttyACM1")
    assert ports.load_port_config("nobody") is None
    saved = ports.list_saved_configs()
    assert list(saved) == ["my_follower", "leader [main]"]
    assert saved["my_follower"].motor_count == 6


def test_ports_reading_without_file(ports):
    assert ports.load_port_config("arm") is None
    assert ports.list_saved_configs() == {}
    assert ports.get_port_for_robot("arm") is None
    assert config_dir().is_dir()


BAD_PORTS = [
    ("not_json", "{'a': 1}", json.JSONDecodeError, json.JSONDecodeError),
    ("empty", "", json.JSONDecodeError, json.JSONDecodeError),
    ("number_out_of_range", '{"arm": {"port": "/dev/a"}, "x": -1e400}', json.JSONDecodeError, json.JSONDecodeError),
    # Written back, a file this deep would once have overflowed the stack.
    ("too_deep", '{"arm": {"port": "/dev/a"}, "x": %s%s}' % ("[" * 100000, "]" * 100000),
     json.JSONDecodeError, json.JSONDecodeError),
    ("array", "[]", TypeError, TypeError),
    ("member_without_port", '{"arm": {"serial_number": "x"}, "ok": {"port": "/dev/a"}}', TypeError, None),
    ("member_with_other_key", '{"arm": {"port": "/dev/a", "baud": 1}, "ok": {"port": "/dev/a"}}', TypeError, None),
]


@pytest.mark.parametrize("name,text,list_error,save_error", BAD_PORTS, ids=[c[0] for c in BAD_PORTS])
def test_ports_file_errors(ports, out, name, text, list_error, save_error):
    config_dir().mkdir(parents=True)
    path = config_dir() / "ports.json"
    path.write_text(text)
    with pytest.raises(list_error):
        ports.list_saved_configs()
    with pytest.raises(list_error):
        ports.show_saved_configs()
    assert out.text == ""
    with pytest.raises(list_error):
        ports.load_port_config("arm")
    if save_error:
        with pytest.raises(save_error):
            ports.save_port_config("arm", ports.RobotPortConfig("/dev/b"))
        assert path.read_text() == text
    else:
        assert ports.load_port_config("ok") == ports.RobotPortConfig("/dev/a")


def test_port_lookup(ports, listing, out):
    ports.save_port_config("here", ports.RobotPortConfig("/dev/ttyS0", "GONE"))
    ports.save_port_config("moved", ports.RobotPortConfig("/dev/ttyUSB0", "SN1", "CH340", 6))
    ports.save_port_config("no_serial", ports.RobotPortConfig("/dev/ttyUSB9", ""))
    before = (config_dir() / "ports.json").read_text()
    listing([native("/dev/ttyS0"), entry("/dev/ttyUSB3", serial_number="SN1"), entry("/dev/ttyUSB4", serial_number="SN1")])
    assert ports.get_port_for_robot("here") == "/dev/ttyS0"  # any adapter at the saved path counts
    assert ports.get_port_for_robot("no_serial") is None
    assert out.text == "" and (config_dir() / "ports.json").read_text() == before
    assert ports.get_port_for_robot("moved") == "/dev/ttyUSB3"  # the first listed wins
    assert out.lines() == ["Note: moved moved from /dev/ttyUSB0 to /dev/ttyUSB3"]
    assert ports.load_port_config("moved") == ports.RobotPortConfig("/dev/ttyUSB3", "SN1", "CH340", 6)
    assert list(ports.list_saved_configs()) == ["here", "moved", "no_serial"]


def test_show_saved_configs_without_robots(ports, out):
    ports.show_saved_configs()
    config_dir().mkdir(parents=True, exist_ok=True)
    (config_dir() / "ports.json").write_text("{}")
    ports.show_saved_configs()
    hint = ["No saved port configurations.", "Use korvane configure <robot_id> to set up a robot."]
    assert out.lines() == hint + hint


def test_show_saved_configs_table(ports, listing, out):
    ports.save_port_config("arm[1]", ports.RobotPortConfig("/dev/ttyUSB0", "SN1", "CH340 [fast]", 6))
    ports.save_port_config("lost", ports.RobotPortConfig("/dev/ttyUSB7", None, "", 0))
    listing([entry("/dev/ttyUSB2", serial_number="SN1")])
    ports.show_saved_configs()
    lines = out.lines()
    assert lines[0] == "Note: arm[1] moved from /dev/ttyUSB0 to /dev/ttyUSB2"
    assert "Saved Port Configurations" in lines[1]
    row = next(line for line in lines if line.startswith("│ arm[1]"))
    assert row.split("│")[2:6] == [" /dev/ttyUSB2 ", " CH340 [fast] ", " 6      ", " OK        "]
    lost = next(line for line in lines if line.startswith("│ lost"))
    assert [c.strip() for c in lost.split("│")[2:6]] == ["/dev/ttyUSB7", "-", "-", "NOT FOUND"]
    assert json.loads((config_dir() / "ports.json").read_text())["arm[1]"]["port"] == "/dev/ttyUSB2"
    out.file.truncate(0)
    out.file.seek(0)
    ports.show_saved_configs()
    assert not out.text.startswith("Note")


# ------------------------------------------- temporary files of writers that ended mid-write

SAVE = """
    import signal
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # Python ignores it: a file too large kills the process again
    import korvane.ports as ports
    setup = ports.CaptureSetup("so101_follower", "so101_leader",
                               ports.PortRoleConfig("L1", "/dev/ttyACM1", "feetech", 6),
                               ports.PortRoleConfig("F1", "/dev/ttyACM0", "feetech", 6),
                               cameras={"cam_%d" % i: {"type": "opencv", "index_or_path": i, "width": 640,
                                                       "height": 480, "fps": 30} for i in range(CAMERAS)})
    ports.save_capture_setup(setup)
"""


def save_in_child(cameras, limit_bytes=None):
    def limit():
        if limit_bytes is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit_bytes, limit_bytes))
    return run_python(SAVE.replace("CAMERAS", str(cameras)), check=False, preexec_fn=limit)


def temporaries(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(".tmp"))


def test_a_save_removes_what_a_killed_save_left_but_not_a_live_writers_file():
    folder = config_dir()
    # A large set-up, killed (SIGXFSZ) when its temporary file passes 64 KiB.
    killed = save_in_child(2000, limit_bytes=64 << 10)
    assert killed.returncode == -signal.SIGXFSZ, killed.stderr
    left = temporaries(folder)
    assert len(left) == 1 and left[0].startswith(".setup.json."), left
    assert os.path.getsize(os.path.join(folder, left[0])) == 64 << 10
    assert not os.path.exists(os.path.join(folder, "setup.json"))

    # A writer that still runs (here: a process that sleeps) keeps its file;
    # so do files that only look alike.
    live = subprocess.Popen(["sleep", "60"])
    try:
        keep = [".setup.json.%d.0.tmp" % live.pid, ".ports.json.%d.0.tmp" % 2 ** 22, ".setup.json.x.0.tmp",
                "setup.json.%d.0.tmp" % 2 ** 22]
        for name in keep:
            open(os.path.join(folder, name), "w").close()
        saved = save_in_child(2)
        assert saved.returncode == 0, saved.stderr
        assert temporaries(folder) == sorted(keep)
        assert '"cam_1"' in open(os.path.join(folder, "setup.json")).read()
    finally:
        live.kill()
        live.wait()
    # Once that writer has ended, the next save removes its file too.
    assert save_in_child(2).returncode == 0
    assert temporaries(folder) == sorted(keep[1:])
