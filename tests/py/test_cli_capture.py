"""`korvane capture` and `korvane serve` up to the capture: the capture
configuration from the saved set-up or from discovery (simulated motor buses,
a stand-in port listing and camera probe), and the robot library's
configurations built from it."""
import copy

import pytest

from cli_support import Korvane, arms_script, serial_entry
from conftest import SIM, write_browser

CAMERA = {"type": "opencv", "index_or_path": 0, "width": 640, "height": 480, "fps": 30}
SETUP = {
    "robot_type": "so101_follower",
    "teleop_type": "so101_leader",
    "leader": {"serial_number": "L1", "last_port": "/dev/ttyACM0", "motor_type": "feetech", "motor_count": 6},
    "follower": {"serial_number": "F1", "last_port": "/dev/ttyACM1", "motor_type": "feetech", "motor_count": 6},
    "cameras": {"front": CAMERA},
    "selected_cameras": ["observation.images.cam_front"],
}
DEFAULTS = {"teleop_time_s": None, "repo_id": "teleoperation", "use_webrtc": True}


@pytest.fixture
def korvane(tmp_path):
    return Korvane(tmp_path)


def in_order(lines, expected):
    """True when every expected prefix starts some line, in this order."""
    at = 0
    for want in expected:
        while at < len(lines) and not lines[at].startswith(want):
            at += 1
        if at == len(lines):
            return False
        at += 1
    return True


# ------------------------------------------------- not exactly two motor ports

@pytest.mark.parametrize("command", ["capture", "serve"])
@pytest.mark.parametrize("with_motors", [0, 1, 3])
def test_not_two_motor_ports_exits_2(korvane, command, with_motors):
    devices = ["/dev/ttyACM%d" % i for i in range(3)]
    motors = {d: {"feetech": {"1000000": [1, 2]}} for d in devices[:with_motors]}
    run = korvane(command, ports=[serial_entry(d, "S%d" % i) for i, d in enumerate(devices)], motors=motors,
                  record_capture=True)
    assert run.rc == 2, run
    assert run.lines()[-1] == "Found %d motor port(s), need exactly 2 (robot + teleop)." % with_motors
    assert run.err == ""
    assert not korvane.setup_path.exists()
    assert run.of("teleoperate") == run.of("serve") == run.of("detect_leader") == []


def test_one_saved_arm_missing_rescans(korvane):
    # The leader is connected, the follower is not: discovery runs, and finds one arm.
    korvane.save_setup(SETUP)
    before = korvane.setup_path.read_bytes()
    run = korvane("capture", ports=[serial_entry("/dev/ttyACM0", "L1"), serial_entry("/dev/ttyACM5", "OTHER")],
                  motors={"/dev/ttyACM0": {"feetech": {"1000000": [1]}}}, record_capture=True)
    assert run.rc == 2, run
    assert in_order(run.lines(), ["Saved devices not connected, rescanning...", "Scanning 2 port(s)",
                                  "Found 1 motor port(s), need exactly 2"])
    assert korvane.setup_path.read_bytes() == before
    assert run.of("teleoperate") == []


# ------------------------------------------------------------ discovery road

DISCOVERY_CASES = [
    # (name, family, leader serial, cameras found, saved before, robot type, teleop type)
    ("so101-two-cameras", "feetech", "B1", {"0": [640, 480, 30], "2": [1280, 720, 15]}, None,
     "so101_follower", "so101_leader"),
    ("koch-no-serial-no-camera", "dynamixel", None, {}, None, "koch_follower", "koch_leader"),
    ("rescan-drops-selection", "feetech", "B1", {"4": [320, 240, 60]}, "gone", "so101_follower", "so101_leader"),
]


@pytest.mark.parametrize("name,family,leader_serial,cameras,previous,robot_type,teleop_type", DISCOVERY_CASES,
                         ids=[c[0] for c in DISCOVERY_CASES])
def test_discovery_road(korvane, name, family, leader_serial, cameras, previous, robot_type, teleop_type):
    if previous:  # a set-up whose arms are no longer connected, with a camera selection
        gone = copy.deepcopy(SETUP)
        gone["leader"]["serial_number"], gone["follower"]["serial_number"] = "GONE1", "GONE2"
        korvane.save_setup(gone)
    # The follower's scan finishes last, so the leader is the first port of the scan list.
    motors = arms_script(leader="/dev/ttyACM1", follower="/dev/ttyACM0", family=family)
    motors["/dev/ttyACM0"]["scan_delay"] = 0.4
    ports = [serial_entry("/dev/ttyACM0", "A1"), serial_entry("/dev/ttyACM1", leader_serial)]
    run = korvane("capture", ports=ports, motors=motors, cameras=cameras, leader_window=0.5, record_capture=True)
    assert run.rc == 0, run

    display = {"feetech": "SO-101", "dynamixel": "Koch v1.1"}[family]
    expected = ["Scanning 2 port(s) (auto-detecting type)...", "Found 2 port(s) with motors",
                "Detected robot type: " + display, "Move the LEADER arm now", "Detected leader: /dev/ttyACM1"]
    if cameras:
        expected.append("Detected %d camera(s):" % len(cameras))
    expected += ["Config saved to", "Setup saved! Next time just run: korvane capture"]
    if previous:
        expected.insert(0, "Saved devices not connected, rescanning...")
    assert in_order(run.lines(), expected), run
    assert run.of("detect_leader") == [[["/dev/ttyACM1", "/dev/ttyACM0"], {}]]

    names = ["front"] if len(cameras) == 1 else ["cam_%d" % i for i in range(len(cameras))]
    entries = {n: {"type": "opencv", "index_or_path": int(i), "width": w, "height": h, "fps": f}
               for n, (i, (w, h, f)) in zip(names, cameras.items())}
    assert korvane.setup() == {
        "robot_type": robot_type, "teleop_type": teleop_type,
        "leader": {"serial_number": leader_serial or "", "last_port": "/dev/ttyACM1", "motor_type": family,
                   "motor_count": 6},
        "follower": {"serial_number": "A1", "last_port": "/dev/ttyACM0", "motor_type": family, "motor_count": 6},
        "cameras": entries or None,
        "selected_cameras": [],
    }
    [captured] = run.of("teleoperate")
    assert captured == [dict(DEFAULTS, selected_cameras=[],
                             robot={"type": robot_type, "port": "/dev/ttyACM0",
                                    "cameras": [[n, "OpenCVCameraConfig", e["index_or_path"], e["width"], e["height"],
                                                 e["fps"]] for n, e in entries.items()]},
                             teleop={"type": teleop_type, "port": "/dev/ttyACM1"})]


# ---------------------------------------------------------------- saved road

SAVED_CASES = [
    # (name, saved cameras, cameras the probe would find, saved afterwards, cameras used)
    ("cameras-saved", {"front": CAMERA}, {"5": [800, 600, 25]}, {"front": CAMERA}, {"front": CAMERA}),
    ("cameras-absent-probed", None, {"5": [800, 600, 25]},
     {"front": {"type": "opencv", "index_or_path": 5, "width": 800, "height": 600, "fps": 25}},
     {"front": {"type": "opencv", "index_or_path": 5, "width": 800, "height": 600, "fps": 25}}),
    ("cameras-empty-none-found", {}, {}, {}, None),
]


@pytest.mark.parametrize("command", ["capture", "serve"])
@pytest.mark.parametrize("name,saved,probe,after,used", SAVED_CASES, ids=[c[0] for c in SAVED_CASES])
def test_saved_road(korvane, command, name, saved, probe, after, used):
    korvane.save_setup(dict(SETUP, cameras=saved))
    if after == saved:
        korvane.setup_path.write_text(korvane.setup_path.read_text())  # as saved by hand
    # The follower moved to another device; the leader is where it was.
    ports = [serial_entry("/dev/ttyACM0", "L1"), serial_entry("/dev/ttyUSB5", "F1"), serial_entry("/dev/ttyACM9", "X")]
    run = korvane(command, ports=ports, cameras=probe, record_capture=True)
    assert run.rc == 0, run
    lines = run.lines()
    assert lines[0].startswith("Config saved to ")  # the moved arm's new path
    assert lines[1] == "Using saved setup: robot=/dev/ttyUSB5, teleop=/dev/ttyACM0"
    assert not any(line.startswith(("Scanning", "Move the LEADER", "Setup saved")) for line in lines)
    probed = saved is None or saved == {}
    assert any(line.startswith("Detected 1 camera(s)") for line in lines) == (probed and bool(probe))
    assert korvane.setup() == dict(SETUP, cameras=after,
                                   follower=dict(SETUP["follower"], last_port="/dev/ttyUSB5"))
    robot = {"type": "so101_follower", "port": "/dev/ttyUSB5",
             "cameras": [[n, "OpenCVCameraConfig", e["index_or_path"], e["width"], e["height"], e["fps"]]
                         for n, e in (used or {}).items()]}
    teleop = {"type": "so101_leader", "port": "/dev/ttyACM0"}
    if command == "capture":
        assert run.of("teleoperate") == [[dict(DEFAULTS, robot=robot, teleop=teleop,
                                               selected_cameras=SETUP["selected_cameras"])]]
    else:
        assert run.of("serve") == [[{"robot": robot, "teleop": teleop,
                                     "selected_cameras": SETUP["selected_cameras"]}]]


def test_saved_road_arms_in_place_writes_nothing(korvane):
    korvane.save_setup(SETUP)
    before = korvane.setup_path.read_bytes()
    ports = [serial_entry("/dev/ttyACM0", "L1"), serial_entry("/dev/ttyACM1", "F1")]
    run = korvane("capture", ports=ports, record_capture=True)
    assert run.rc == 0, run
    assert run.lines() == ["Using saved setup: robot=/dev/ttyACM1, teleop=/dev/ttyACM0"]
    assert korvane.setup_path.read_bytes() == before
    assert len(run.of("teleoperate")) == 1


@pytest.mark.parametrize("debug", [False, True])
def test_unknown_robot_type_ends_the_command(korvane, debug):
    korvane.save_setup(dict(SETUP, robot_type="so999_follower"))
    ports = [serial_entry("/dev/ttyACM0", "L1"), serial_entry("/dev/ttyACM1", "F1")]
    run = korvane(*(["--debug"] if debug else []), "capture", ports=ports, record_capture=True)
    assert run.rc == 1, run
    assert run.of("teleoperate") == []
    # (With --debug, the failed update check says so on a line of its own.)
    err = [line for line in run.err.splitlines() if "Update check failed" not in line]
    assert err[-1].startswith("Error: KeyError: \"RobotConfig has no choice 'so999_follower'")
    if debug:
        assert err[0] == "Traceback (most recent call last):" and "get_choice_class" in run.err
    else:
        assert len(err) == 1


@pytest.mark.portable
def test_discovery_roles_from_port_records(monkeypatch, capsys):
    # Roles take "" for a missing serial number or motor type and no count
    # without motor ids; the follower is the robot whichever port came first.
    import korvane.cameras
    import korvane.cli as cli
    import korvane.ports as ports
    a = ports.PortInfo("/dev/a", "d", None, 0x1A86, 1, None, motor_ids=[], baudrate=1000000, motor_type="feetech")
    b = ports.PortInfo("/dev/b", "d", None, 0x1A86, 1, "SB", motor_ids=[1, 2], baudrate=1000000, motor_type="")
    calls = []
    monkeypatch.setattr(ports, "find_robot_ports", lambda **kw: calls.append(kw) or [a, b])
    monkeypatch.setattr(ports, "detect_leader_by_motion", lambda x, y: calls.append((x.device, y.device)) or (a, b))
    monkeypatch.setattr(korvane.cameras, "detect_camera_configs", lambda: None)
    config = cli._resolve_capture_config()
    assert calls == [{"verbose": True}, ("/dev/a", "/dev/b")]
    assert config == cli.CaptureConfig("so101_follower", "/dev/b", "so101_leader", "/dev/a", None, [])
    setup = ports.load_capture_setup()
    assert setup.leader == ports.PortRoleConfig("", "/dev/a", "feetech", None)
    assert setup.follower == ports.PortRoleConfig("SB", "/dev/b", "", 2)
    assert setup.cameras is None and setup.selected_cameras == []
    assert capsys.readouterr().out.splitlines()[-1] == "Setup saved! Next time just run: korvane capture"


# ------------------------------------------------------- configuration building

@pytest.fixture
def cli(monkeypatch):
    monkeypatch.syspath_prepend(SIM)
    import korvane.cli
    return korvane.cli


@pytest.mark.parametrize("robot_type,teleop_type,robot_class,teleop_class", [
    ("so101_follower", "so101_leader", "SO101FollowerConfig", "SO101LeaderConfig"),
    ("so100_follower", "so100_leader", "SO100FollowerConfig", "SO100LeaderConfig"),
    ("koch_follower", "koch_leader", "KochFollowerConfig", "KochLeaderConfig"),
    ("so100_follower", "koch_leader", "SO100FollowerConfig", "KochLeaderConfig"),
])
def test_the_six_types(cli, robot_type, teleop_type, robot_class, teleop_class):
    cameras = {"cam_0": dict(CAMERA, type="usb"), "cam_1": dict(CAMERA, index_or_path=2, fps=15)}
    robot, teleop = cli._build_robot_teleop_configs(
        cli.CaptureConfig(robot_type, "/dev/f", teleop_type, "/dev/l", cameras=cameras, selected_cameras=["x"]))
    assert (type(robot).__name__, robot.type, robot.port) == (robot_class, robot_type, "/dev/f")
    assert (type(teleop).__name__, teleop.type, teleop.port) == (teleop_class, teleop_type, "/dev/l")
    assert list(robot.cameras) == ["cam_0", "cam_1"]
    assert all(type(c).__name__ == "OpenCVCameraConfig" for c in robot.cameras.values())
    assert [(c.index_or_path, c.width, c.height, c.fps) for c in robot.cameras.values()] == [
        (0, 640, 480, 30), (2, 640, 480, 15)]
    assert robot.id is None and teleop.id is None


@pytest.mark.parametrize("cameras", [None, {}])
def test_no_cameras_gives_an_empty_map(cli, cameras):
    robot, _ = cli._build_robot_teleop_configs(cli.CaptureConfig("so101_follower", "/dev/f", "so101_leader", "/dev/l",
                                                                 cameras=cameras))
    assert robot.cameras == {}


@pytest.mark.parametrize("robot_type,teleop_type,cameras,error", [
    ("nope_follower", "so101_leader", None, "RobotConfig has no choice 'nope_follower'"),
    ("so101_follower", "nope_leader", None, "TeleoperatorConfig has no choice 'nope_leader'"),
    ("so101_leader", "so101_leader", None, "RobotConfig has no choice 'so101_leader'"),
    # A camera entry without a key fails there, before any type is looked up.
    ("nope_follower", "so101_leader", {"front": {"index_or_path": 0, "width": 1, "height": 1}}, "'fps'"),
])
def test_failures_pass_through(cli, robot_type, teleop_type, cameras, error):
    with pytest.raises(KeyError) as failed:
        cli._build_robot_teleop_configs(cli.CaptureConfig(robot_type, "/dev/f", teleop_type, "/dev/l",
                                                          cameras=cameras))
    assert error in str(failed.value)


# ------------------------------------------------------------- end to end

BROWSER = """
# The user's web browser at login: takes the front end's login address and
# goes straight to the callback it names, as the user "op".
import urllib.parse, urllib.request
callback = urllib.parse.urlparse(sys.argv[1]).query.split("redirect_uri=", 1)[1]
urllib.request.urlopen(callback + "?username=op", timeout=20).read()
"""

FRONT = "observation.images.cam_front"


def test_capture_end_to_end(korvane, tmp_path, service, flight, browser):
    """`korvane capture` on a saved set-up, with the simulated arms, the stand-in
    hosted service, the Node Flight server and headless Chromium as the operator."""
    import json
    import subprocess
    import sys

    from cli_support import LAUNCHER
    from conftest import free_port
    from flight_peer import values

    korvane.save_setup(dict(SETUP, cameras={"front": dict(CAMERA, width=160, height=120)}, selected_cameras=[]))
    browser_script = tmp_path / "browser"
    write_browser(browser_script, BROWSER)

    plan = [
        {"on": "camera_selection", "send": {"command": "select_cameras", "selected": [FRONT]}},
        {"on": {"status": "waiting", "episode": 1}, "send": {"command": "start"}},
        {"on": {"status": "recording", "episode": 1}, "delay": 500, "send": {"command": "end_episode"}},
        {"on": {"status": "waiting", "episode": 2}, "send": {"command": "end", "datasetName": "me/cli"}},
    ]
    page = browser.open(service.url + "/operator.html")
    page.eval("startOperator('op').then(() => runPlan(%s)); 0" % json.dumps(plan))
    try:
        env = korvane.env(sim=True)
        env.update({"ORVEX_HTTP_SERVER": service.url, "ORVEX_GRPC_SERVER": flight.location,
                    "LUMARA_URL": "http://127.0.0.1:%d" % free_port(), "BROWSER": str(browser_script)})
        env["KORVANE_TEST_RIG"] = json.dumps({
            "log": str(tmp_path / "log"), "index": "http://127.0.0.1:%d" % free_port(),
            "ports": [serial_entry("/dev/ttyACM0", "L1"), serial_entry("/dev/ttyACM1", "F1")]})
        proc = subprocess.run([sys.executable, "-c", LAUNCHER, "capture"], env=env, capture_output=True,
                              text=True, timeout=180)
        messages = [json.loads(m) for m in page.eval("state.messages")]
    finally:
        page.close()
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Using saved setup: robot=/dev/ttyACM1, teleop=/dev/ttyACM0" in proc.stdout
    assert "Traceback" not in proc.stderr
    # Log records in the command's format, without --debug.
    assert "INFO: Using camera FPS: 30" in proc.stderr.splitlines()

    assert [m.get("status") for m in messages if "status" in m] == [
        "waiting", "camera_selection", "waiting", "recording", "idle", "waiting"]
    rows = [values(p) for p in flight.puts]
    assert rows and all(r[FRONT][:2] == b"\xff\xd8" for r in rows)
    assert [r["robot_type"] for r in rows if r["episode_end"]] == ["so101_follower"]
    posted = [(p, b) for (m, p, b) in service.requests if m == "POST" and p.startswith("/sessions/")]
    assert posted == [
        ("/sessions/episodes/end", {"userId": "op", "repoId": "teleoperation"}),
        ("/sessions/end", {"userId": "op", "repoId": "me/cli", "robotType": "so101_follower", "fps": 30}),
    ]
    assert korvane.setup()["selected_cameras"] == [FRONT]
