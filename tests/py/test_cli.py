"""The `korvane` command as a user runs it: help, usage errors, the hidden
--debug, the hardware commands, reset, logging and the update check."""
import json
import os
import signal
import subprocess
import sys
import sysconfig
import time

import pytest

from cli_support import Korvane, serial_entry
from conftest import ROOT

COMMANDS = [
    ("capture", "Capture robot teleoperation data."),
    ("list-ports", "List available serial ports and scan for connected motors."),
    ("list-cameras", "List available cameras."),
    ("configure", "Configure and save port for a robot ID."),
    ("show-config", "Show saved port configurations."),
    ("reset", "Reset saved configuration (setup.json)."),
    ("serve", "Start always-on serve mode using hosted Korvane backend."),
]

FULL_HELP = {
    "capture": ["Capture robot teleoperation data.", "", "Example:", "    python3 -m korvane.cli capture"],
    "configure": [
        "Configure and save port for a robot ID.", "",
        "Interactively discovers available ports, scans for motors, and saves",
        "the configuration so you don't need to specify --robot.port every time.",
    ],
    "reset": [
        "Reset saved configuration (setup.json).", "",
        "With no flags, resets everything. Use --cameras or --ports to reset",
        "only specific parts.", "",
        "Examples:",
        "    korvane reset            # reset everything",
        "    korvane reset --cameras  # re-detect cameras on next capture",
        "    korvane reset --ports    # re-detect robot ports on next capture",
    ],
    "serve": [
        "Start always-on serve mode using hosted Korvane backend.", "",
        "Uses ORVEX_HTTP_SERVER for WebRTC signaling/session APIs and",
        "ORVEX_GRPC_SERVER for Arrow Flight logging.", "",
        "Example:",
        "    korvane serve",
    ],
}

SETUP = {
    "robot_type": "so101_follower",
    "teleop_type": "so101_leader",
    "leader": {"serial_number": "L1", "last_port": "/dev/ttyACM0", "motor_type": "feetech", "motor_count": 6},
    "follower": {"serial_number": "F1", "last_port": "/dev/ttyACM1", "motor_type": "feetech", "motor_count": 6},
    "cameras": {"front": {"type": "opencv", "index_or_path": 0, "width": 640, "height": 480, "fps": 30}},
    "selected_cameras": ["observation.images.cam_front"],
}


@pytest.fixture
def korvane(tmp_path):
    return Korvane(tmp_path)


def run_module(korvane, *args, sim=True, env=None):
    """python -m korvane.cli ..., with nothing stood in (unless env, when given, does)."""
    return subprocess.run([sys.executable, "-m", "korvane.cli"] + list(args),
                          env=env if env is not None else korvane.env(sim=sim),
                          capture_output=True, text=True, timeout=60)


def described(help_text):
    """The description lines of a help output (indented by two under Usage)."""
    lines = help_text.splitlines()
    out = []
    for line in lines[2:]:
        if line and not line.startswith("  "):
            break
        out.append(line[2:])
    while out and out[-1] == "":
        out.pop()
    return out


# --------------------------------------------------------------------- help

@pytest.mark.portable
@pytest.mark.parametrize("args", [["--help"], []], ids=["--help", "no-command"])
def test_top_level_help(korvane, args):
    proc = run_module(korvane, *args)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert out.startswith("Usage: korvane [OPTIONS] COMMAND [ARGS]...\n")
    assert "Korvane CLI - Robot teleoperation and data collection\n" in out
    commands = out[out.index("Commands:\n"):].splitlines()[1:]
    assert [line.split()[0] for line in commands] == [name for name, _ in COMMANDS]
    for line, (name, summary) in zip(commands, COMMANDS):
        assert line.split(None, 1)[1] == summary
    assert "--debug" not in out and "completion" not in out.lower()
    assert proc.stderr == ""


@pytest.mark.portable
@pytest.mark.parametrize("name,summary", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_command_help(korvane, name, summary):
    proc = run_module(korvane, name, "--help")
    assert proc.returncode == 0, proc.stderr
    usage = proc.stdout.splitlines()[0]
    assert usage == "Usage: korvane %s [OPTIONS]%s" % (name, " ROBOT_ID" if name == "configure" else "")
    assert described(proc.stdout) == FULL_HELP.get(name, [summary])
    assert "--debug" not in proc.stdout and "completion" not in proc.stdout.lower()
    options = proc.stdout[proc.stdout.index("Options:\n"):].splitlines()[1:]
    expected = {"reset": ["--cameras  Reset camera configuration", "--ports    Reset port/robot configuration",
                          "--help     Show this message and exit."]}.get(name, ["--help  Show this message and exit."])
    assert [o.strip() for o in options] == expected
    if name == "configure":
        assert "  ROBOT_ID  Robot ID (e.g., 'my_follower')  [required]" in proc.stdout


@pytest.mark.portable
def test_installed_command_runs_main(korvane):
    # The installed `korvane` script (pip's, from the wheel) imports whichever
    # korvane the path gives it: here the one under test.
    script = os.path.join(sysconfig.get_paths()["scripts"], "korvane")
    if not os.path.exists(script):
        pytest.skip("no korvane command installed for this interpreter")
    proc = subprocess.run([script, "--help"], env=korvane.env(), capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0
    assert proc.stdout == run_module(korvane, "--help").stdout
    proc = subprocess.run([script, "nope"], env=korvane.env(), capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2


@pytest.mark.portable
def test_help_and_reset_load_nothing_heavy(korvane):
    # With the robot library importable, neither --help nor reset loads it,
    # nor any module that a command loads only when it runs.
    probe = r"""
import sys
import korvane.cli
sys.argv[1:] = %r
rc = korvane.cli.main()
lazy = ["korvane.ports", "korvane.cameras", "korvane.robots", "korvane.capture", "korvane.serve_runtime"]
print(rc, sorted(m for m in lazy if m in sys.modules), "lerobot" in sys.modules, "cv2" in sys.modules)
"""
    for args, loaded in ((["--help"], []), (["configure", "--help"], []), (["reset"], ["korvane.ports"])):
        proc = subprocess.run([sys.executable, "-c", probe % args], env=korvane.env(sim=True),
                              capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.splitlines()[-1] == "0 %r False False" % loaded


# ------------------------------------------------------------- usage errors

@pytest.mark.portable
@pytest.mark.parametrize("args,message", [
    (["nope"], "The following argument was not expected: nope"),
    (["capture", "--debug"], "The following argument was not expected: --debug"),
    (["configure"], "ROBOT_ID is required"),
    (["configure", "a", "b"], "The following argument was not expected: b"),
    (["reset", "--all"], "The following argument was not expected: --all"),
    (["reset", "--cameras=no"], None),
    (["show-config", "-h"], "The following argument was not expected: -h"),
    (["capture", "list-ports"], "The following argument was not expected: list-ports"),
    (["--debug=1", "show-config"], None),
])
def test_usage_errors(korvane, args, message):
    run = korvane(*args, version="1.2.3")
    assert run.rc == 2, run
    assert run.out == ""
    assert run.err.splitlines()[-1].startswith("Error: ")
    if message:
        assert run.err.splitlines()[-1] == "Error: " + message
    assert "Try 'korvane" in run.err
    assert run.of("version") == [] and not korvane.config_dir.exists()  # the command did not run


@pytest.mark.portable
def test_debug_before_the_command(korvane):
    run = korvane("--debug", "show-config")
    assert run.rc == 0, run
    assert "No saved port configurations." in run.out


# ------------------------------------------------------ the hardware commands

DEMO_HARDWARE = os.path.join(ROOT, "scripts", "demo", "hardware")
NO_USB = ["No USB serial ports found.", "Make sure your robot is connected via USB."]
SERIAL_S0 = {"device": "/dev/ttyS0", "description": "ttyS0", "manufacturer": None, "vid": None, "pid": None,
             "serial_number": None}


def run_with_listing(korvane, listing, *args):
    """python -m korvane.cli ... on a computer that seems to have the serial
    ports and cameras of `listing` (the demo's stand-in of the listings)."""
    path = korvane.tmp / "hardware.json"
    path.write_text(json.dumps(listing))
    env = korvane.env(sim=True)
    env["PYTHONPATH"] = DEMO_HARDWARE + os.pathsep + env["PYTHONPATH"]
    env["KORVANE_DEMO_HARDWARE"] = str(path)
    return run_module(korvane, *args, env=env)


@pytest.mark.portable
@pytest.mark.parametrize("args,listing,says", [
    (["list-ports"], {}, NO_USB),
    (["list-ports"], {"ports": [SERIAL_S0]}, NO_USB),  # a serial port, but not a USB one
    (["list-cameras"], {}, []),
    (["list-cameras"], {"cameras": {"0": {"width": 640, "height": 480, "fps": 30},
                                    "2": {"width": 480, "height": 360, "fps": 30}}},
     ["Detected 2 camera(s): idx=0 (640x480), idx=2 (480x360)"]),
], ids=["no-port", "no-usb-port", "no-camera", "two-cameras"])
def test_hardware_commands_with_nothing_or_little_plugged_in(korvane, args, listing, says):
    proc = run_with_listing(korvane, listing, *args)
    assert proc.returncode == 0, proc
    lines = proc.stdout.splitlines()
    for line in says:
        assert line in lines, proc.stdout
    if not says:
        assert proc.stdout == "", proc.stdout


@pytest.mark.portable
@pytest.mark.parametrize("args", [["list-ports"], ["list-cameras"], ["show-config"]])
def test_hardware_commands_on_this_machine(korvane, args):
    # Whatever this machine has (CI: no USB serial port, no camera; a
    # developer's: maybe an arm and a camera): the command reports it, exit 0.
    run = korvane(*args)
    assert run.rc == 0, run
    lines = run.lines()
    if args == ["list-ports"]:
        assert all(line in lines for line in NO_USB) or any(
            line.startswith("Scanning ") and line.endswith(" port(s) (auto-detecting type)...") for line in lines), run
    elif args == ["list-cameras"]:
        assert run.out == "" or lines[-1].startswith("Detected "), run
    else:
        assert "No saved port configurations." in lines, run
    assert "Traceback" not in run.err, run


def test_list_ports_and_cameras_show_what_they_find(korvane):
    ports = [serial_entry("/dev/ttyACM0", "A"), serial_entry("/dev/ttyACM1", "B")]
    motors = {"/dev/ttyACM0": {"feetech": {"1000000": [1, 2, 3]}}}
    run = korvane("list-ports", ports=ports, motors=motors)
    assert run.rc == 0, run
    assert "Scanning 2 port(s) (auto-detecting type)..." in run.out
    assert "Found 1 port(s) with motors" in run.out
    run = korvane("list-cameras", cameras={"0": [1280, 720, 30], "2": [640, 480, 0]})
    assert run.rc == 0, run
    assert run.lines()[-1] == "Detected 2 camera(s): idx=0 (1280x720), idx=2 (640x480)"


def test_configure_passes_the_robot_id(korvane):
    ports = [serial_entry("/dev/ttyACM0", "A")]
    motors = {"/dev/ttyACM0": {"feetech": {"1000000": [1, 2, 3]}}}
    run = korvane("configure", "my_follower", ports=ports, motors=motors, stdin="\n")
    assert run.rc == 0, run
    assert "Configuring port for my_follower" in run.out
    saved = json.loads(korvane.ports_path.read_text())
    assert list(saved) == ["my_follower"] and saved["my_follower"]["port"] == "/dev/ttyACM0"
    run = korvane("configure", "other", ports=ports, motors={})
    assert run.rc == 0, run
    assert list(json.loads(korvane.ports_path.read_text())) == ["my_follower"]


# -------------------------------------------------------------------- reset

RESET_ALL = ["Configuration reset. Hardware will be re-detected on next capture."]
RESET_CAMERAS = ["Camera configuration reset. Cameras will be re-detected on next capture."]


@pytest.mark.portable
@pytest.mark.parametrize("flags", [[], ["--ports"], ["--cameras", "--ports"], ["--ports", "--cameras"]])
@pytest.mark.parametrize("content", ["saved", "damaged"])
def test_reset_deletes_the_file(korvane, flags, content):
    korvane.save_setup(SETUP)
    if content == "damaged":
        korvane.setup_path.write_text('{"robot_type": "so1')
    run = korvane("reset", *flags)
    assert run.rc == 0, run
    assert run.lines() == RESET_ALL
    assert not korvane.setup_path.exists() and korvane.config_dir.is_dir()


@pytest.mark.portable
@pytest.mark.parametrize("flags", [[], ["--cameras"], ["--ports"]])
def test_reset_without_a_saved_file(korvane, flags):
    run = korvane("reset", *flags)
    assert run.rc == 0, run
    assert run.lines() == ["No saved configuration found."]
    assert korvane.config_dir.is_dir() and os.listdir(korvane.config_dir) == []


@pytest.mark.portable
@pytest.mark.parametrize("cameras", [SETUP["cameras"], None])
def test_reset_cameras_keeps_the_arms(korvane, cameras):
    korvane.save_setup(dict(SETUP, cameras=cameras))
    run = korvane("reset", "--cameras")
    assert run.rc == 0, run
    lines = run.lines()
    assert lines[0] == "Config saved to %s" % korvane.setup_path
    assert lines[1:] == RESET_CAMERAS
    assert korvane.setup() == dict(SETUP, cameras=None, selected_cameras=[])


@pytest.mark.portable
@pytest.mark.parametrize("debug", [False, True])
def test_reset_cameras_on_a_damaged_file_fails_and_keeps_it(korvane, debug):
    korvane.config_dir.mkdir(parents=True)
    korvane.setup_path.write_text("{not json")
    run = korvane(*(["--debug"] if debug else []), "reset", "--cameras")
    assert run.rc == 1, run
    assert korvane.setup_path.read_text() == "{not json"
    last = run.err.splitlines()[-1]
    assert last.startswith("Error: JSONDecodeError: [json.exception.parse_error.101] parse error"), run.err
    # The full report (here raised without Python frames) only with --debug.
    assert ("json.decoder.JSONDecodeError: " in run.err) == debug
    # (With --debug, the failed update check says so on a line of its own.)
    assert len([line for line in run.err.splitlines() if "Update check failed" not in line]) == (2 if debug else 1)


# ----------------------------------------------------------------- interrupt

def read_until(proc, text, timeout=30):
    """What the process wrote on its standard output until `text` showed up."""
    fd = proc.stdout.fileno()
    os.set_blocking(fd, False)
    seen = b""
    deadline = time.monotonic() + timeout
    while text.encode() not in seen and time.monotonic() < deadline and proc.poll() is None:
        try:
            seen += os.read(fd, 65536)
        except BlockingIOError:
            time.sleep(0.05)
    return seen.decode()


@pytest.mark.portable
def test_ctrl_c_at_a_prompt_exits_130_without_trace(korvane, tmp_path):
    # configure asks "Use this port?" and waits on its standard input.
    rig_ports = [serial_entry("/dev/ttyACM0", "A")]
    motors = tmp_path / "motors.json"
    motors.write_text(json.dumps({"/dev/ttyACM0": {"feetech": {"1000000": [1]}}}))
    from cli_support import LAUNCHER
    env = korvane.env(sim=True)
    env["KORVANE_SIM_MOTORS"] = str(motors)
    env["KORVANE_TEST_RIG"] = json.dumps({"log": str(tmp_path / "log"), "index": "http://127.0.0.1:9",
                                          "ports": rig_ports})
    proc = subprocess.Popen([sys.executable, "-c", LAUNCHER, "configure", "arm"], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seen = read_until(proc, "Use this port?")
    assert "Use this port?" in seen, seen
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=10)
    assert proc.returncode == 130
    assert "Traceback" not in err and "Aborted." in err
    assert not korvane.ports_path.exists()


# ------------------------------------------------------------------ logging

def log_lines(run):
    return [line for line in run.err.splitlines() if line]


@pytest.mark.portable
def test_logging_without_debug(korvane):
    run = korvane("show-config", log_probe=True)
    assert run.rc == 0, run
    assert log_lines(run) == ["INFO: info from the system", "WARNING: warning from the robot library"]
    assert run.of("lerobot_level") == [[30]]


@pytest.mark.portable
@pytest.mark.parametrize("own_level,library_lines", [
    (None, ["INFO [lerobot]: info from the robot library", "WARNING [lerobot]: warning from the robot library"]),
    (40, []),
])
def test_logging_with_debug(korvane, own_level, library_lines):
    rig = {"log_probe": True}
    if own_level is not None:
        rig["lerobot_level"] = own_level
    run = korvane("--debug", "show-config", **rig)
    assert run.rc == 0, run
    assert [line for line in log_lines(run) if "[root]" in line and "Update check failed" not in line] == [
        "DEBUG [root]: debug from the system", "INFO [root]: info from the system"]
    assert [line for line in log_lines(run) if "[lerobot]" in line] == library_lines
    assert run.of("lerobot_level") == [[own_level or 0]]


# ------------------------------------------------------------- update check

NOTICE_TITLE = "\u2728 Update available! \u2728"


@pytest.mark.portable
@pytest.mark.parametrize("status,body,notice", [
    (200, {"info": {"version": "9.9.9"}}, True),         # newer
    (200, {"info": {"version": "0.0.1"}}, True),         # older: plain inequality
    (200, {"info": {"version": "1.2.3"}}, False),        # the installed one
    (200, {"info": {"version": "1.2.3 "}}, True),
    (200, {"info": {"version": 1.2}}, True),             # not text: differs
    (404, {"message": "Not Found"}, False),
    (500, {"info": {"version": "9.9.9"}}, False),
    (200, b"<html>not json</html>", False),
    (200, {"info": {}}, False),
    (200, {"version": "9.9.9"}, False),
    (200, {"info": "9.9.9"}, False),
    (200, [1, 2], False),
    (200, b'{"info": ' + b"[" * 100000 + b"]" * 100000 + b"}", False),
    # Every release's files are listed too: the document may run to megabytes.
    (200, {"info": {"version": "9.9.9"}, "releases": {"0.1": ["x" * (3 << 20)]}}, True),
], ids=["newer", "older", "same", "same-but-blank", "number", "404", "500", "not-json", "no-version",
        "no-info", "info-not-object", "not-object", "deep", "large"])
def test_update_check(korvane, http, status, body, notice):
    http.reply("/pypi/korvane/json", status=status, body=body)
    run = korvane("show-config", index=http.url + "/", version="1.2.3")
    assert run.rc == 0, run
    assert [(r["method"], r["path"]) for r in http.requests] == [("GET", "/pypi/korvane/json")]
    assert run.of("version") == [["korvane"]]
    assert (NOTICE_TITLE in run.out) == notice
    lines = run.lines()
    if notice:
        top = next(i for i, line in enumerate(lines) if NOTICE_TITLE in line)
        assert "pip install --upgrade korvane" in lines[top + 1]
        # Centred, in yellow box lines, before the command's own output.
        assert lines[top].startswith(" " * 10) and lines[top].strip()[0] == "\u256d"
        assert lines.index("No saved port configurations.") > top + 1
    else:
        assert lines[0] == "No saved port configurations."
    assert run.err == ""


@pytest.mark.portable
def test_update_check_with_the_installed_version(korvane, http):
    # The version comes from the installed package's metadata.
    from importlib.metadata import version
    import korvane as pkg  # noqa: F401  (the same build the subprocess imports)
    http.reply("/pypi/korvane/json", body={"info": {"version": version("korvane")}})
    run = korvane("show-config", index=http.url)
    assert run.rc == 0 and NOTICE_TITLE not in run.out, run
    assert len(http.requests) == 1


@pytest.mark.portable
def test_update_check_not_installed_sends_nothing(korvane, http):
    run = korvane("show-config", index=http.url, version=None)
    assert run.rc == 0, run
    assert http.requests == [] and run.err == ""
    assert run.lines()[0] == "No saved port configurations."


@pytest.mark.portable
def test_update_check_gives_up_after_three_seconds(korvane, http):
    http.reply("/pypi/korvane/json", body={"info": {"version": "9.9.9"}}, delay=8)
    start = time.monotonic()
    run = korvane("show-config", index=http.url, version="1.2.3")
    elapsed = time.monotonic() - start
    assert run.rc == 0, run
    assert NOTICE_TITLE not in run.out and run.err == ""
    assert len(http.requests) == 1
    assert 3 <= elapsed < 7


@pytest.mark.portable
@pytest.mark.parametrize("debug", [False, True])
def test_update_check_no_server(korvane, debug):
    # The index address is a closed port: the command goes on, and only
    # --debug shows why there was no notice.
    run = korvane(*(["--debug"] if debug else []), "show-config", version="1.2.3")
    assert run.rc == 0 and run.lines() == [
        "No saved port configurations.", "Use korvane configure <robot_id> to set up a robot."], run
    failed = [line for line in run.err.splitlines() if "Update check failed" in line]
    assert failed == (["DEBUG [root]: Update check failed: Couldn't connect to server"] if debug else []), run.err


@pytest.mark.portable
def test_ctrl_c_during_update_check_is_not_swallowed(korvane, http, tmp_path):
    from cli_support import LAUNCHER
    http.reply("/pypi/korvane/json", body={"info": {"version": "9.9.9"}}, delay=20)
    env = korvane.env()
    env["KORVANE_TEST_RIG"] = json.dumps({"log": str(tmp_path / "log"), "index": http.url, "version": "1.2.3"})
    proc = subprocess.Popen([sys.executable, "-c", LAUNCHER, "show-config"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 20
    while not http.requests and time.monotonic() < deadline:
        time.sleep(0.02)
    assert http.requests
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=10)
    assert time.monotonic() - sent < 2
    assert proc.returncode == 130
    assert "No saved port configurations." not in out  # the command did not run
    assert "Traceback" not in err


# ----------------------------------------------------------- in the process

@pytest.mark.portable
def test_module_surface():
    import dataclasses
    import korvane.cli as cli
    assert cli.__doc__ == "Korvane CLI - Command-line interface for robot teleoperation and data collection."
    assert (cli.app.name, cli.app.help) == ("korvane", "Korvane CLI - Robot teleoperation and data collection")
    assert cli.main_callback.__doc__.rstrip().endswith("\nKorvane CLI - Robot teleoperation and data collection.")
    assert cli.setup_logging.__doc__.rstrip().endswith("\nConfigure logging with appropriate level.")
    fields = [(f.name, f.default) for f in dataclasses.fields(cli.CaptureConfig)]
    assert [f[0] for f in fields] == ["robot_type", "robot_port", "teleop_type", "teleop_port", "cameras",
                                      "selected_cameras"]
    a = cli.CaptureConfig("r", "/dev/a", "t", "/dev/b")
    b = cli.CaptureConfig("r", "/dev/a", "t", "/dev/b")
    assert a == b and a.cameras is None and a.selected_cameras == [] and a.selected_cameras is not b.selected_cameras


@pytest.mark.portable
def test_app_runs_given_arguments_and_looks_commands_up_when_it_runs(monkeypatch, capsys):
    import korvane.cli as cli
    calls = []
    monkeypatch.setattr(cli, "main_callback", lambda debug: calls.append(("callback", debug)))
    monkeypatch.setattr(cli, "reset", lambda cameras, ports: calls.append(("reset", cameras, ports)))
    monkeypatch.setattr(cli, "configure", lambda robot_id: calls.append(("configure", robot_id)))
    assert cli.app(["--debug", "reset", "--cameras"]) == 0
    assert cli.app(["configure", "arm 1"]) == 0
    assert cli.app(["configure", "arm\udcff"]) == 0  # not UTF-8 on the command line: passed on unchanged
    assert calls == [("callback", True), ("reset", True, False), ("callback", False), ("configure", "arm 1"),
                     ("callback", False), ("configure", "arm\udcff")]

    def exits(code):
        def command():
            raise SystemExit(code)
        return command
    for code, rc in ((None, 0), (3, 3), ("bye", 1)):
        monkeypatch.setattr(cli, "show_config", exits(code))
        assert cli.app(["show-config"]) == rc
    assert capsys.readouterr().err.endswith("bye\n")


@pytest.mark.portable
def test_python_dash_m_runs_main(korvane):
    proc = run_module(korvane, "reset", "--cameras", "--bogus")
    assert proc.returncode == 2
    assert proc.stderr.splitlines()[-1] == "Error: The following argument was not expected: --bogus"
