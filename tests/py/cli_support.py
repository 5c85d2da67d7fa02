"""Runs the `korvane` command as a user does: a fresh interpreter with a
scratch home, where only what the computer has is stood in for (the serial
ports it lists, the cameras OpenCV opens, the motor buses behind the ports,
the package index) and the capture itself is recorded instead of run.

The stand-ins are set up by a launcher before it calls `korvane.cli.main`,
from a "rig" handed over in the environment; every stand-in that is called
writes a line to the rig's log.
"""
import json
import os
import subprocess
import sys

from conftest import free_port, python_env

LAUNCHER = r'''
import json, os, sys, types

rig = json.loads(os.environ["KORVANE_TEST_RIG"])


def note(*event):
    with open(rig["log"], "a", encoding="utf-8") as f:
        f.write(json.dumps(event) + "\n")


import korvane.cli as cli
cli.PACKAGE_INDEX = rig["index"]

if "version" in rig:
    import importlib.metadata as md

    def version(name):
        note("version", name)
        if rig["version"] is None:
            raise md.PackageNotFoundError(name)
        return rig["version"]
    md.version = version

if "ports" in rig:
    import korvane.ports as p
    p._enumerate_serial_ports = lambda: [types.SimpleNamespace(**e) for e in rig["ports"]]

if "cameras" in rig:
    import korvane.ports as p
    cams = {int(k): v for k, v in rig["cameras"].items()}

    class Capture:
        def __init__(self, index):
            self.spec = cams.get(index)

        def isOpened(self):
            return self.spec is not None

        def read(self):
            return True, None

        def get(self, prop):
            return float(self.spec[{3: 0, 4: 1, 5: 2}[prop]])

        def release(self):
            pass
    p._open_capture = Capture

if "leader_window" in rig:
    import korvane.ports as p
    detect = p.detect_leader_by_motion

    def detect_leader_by_motion(*args, **kwargs):
        note("detect_leader", [a.device for a in args], kwargs)
        return detect(*args, duration=rig["leader_window"])
    p.detect_leader_by_motion = detect_leader_by_motion


def robot_config(cfg):
    out = {"type": cfg.type, "port": cfg.port}
    if hasattr(cfg, "cameras"):
        out["cameras"] = [[name, type(c).__name__, c.index_or_path, c.width, c.height, c.fps]
                          for name, c in cfg.cameras.items()]
    return out


if rig.get("record_capture"):
    import korvane.capture as cap

    def teleoperate(cfg):
        note("teleoperate", {"robot": robot_config(cfg.robot), "teleop": robot_config(cfg.teleop),
                             "selected_cameras": cfg.selected_cameras, "teleop_time_s": cfg.teleop_time_s,
                             "repo_id": cfg.repo_id, "use_webrtc": cfg.use_webrtc})
    cap.teleoperate = teleoperate

    serve_runtime = types.ModuleType("korvane.serve_runtime")

    def run_hosted_serve(**kwargs):
        note("serve", {"robot": robot_config(kwargs.pop("robot_cfg")),
                       "teleop": robot_config(kwargs.pop("teleop_cfg")), **kwargs})
    serve_runtime.run_hosted_serve = run_hosted_serve
    sys.modules["korvane.serve_runtime"] = serve_runtime

if rig.get("log_probe"):
    import logging

    def show_config():
        logging.debug("debug from the system")
        logging.info("info from the system")
        logging.getLogger("lerobot").info("info from the robot library")
        logging.getLogger("lerobot").warning("warning from the robot library")
        note("lerobot_level", logging.getLogger("lerobot").level)
    cli.show_config = show_config
    if "lerobot_level" in rig:
        logging.getLogger("lerobot").setLevel(rig["lerobot_level"])

sys.argv[0] = "korvane"
sys.exit(cli.main())
'''


class Run:
    def __init__(self, proc, log_path, home):
        self.proc = proc
        self.rc = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr
        self.home = home
        self.events = []
        if os.path.exists(log_path):
            with open(log_path, encoding="utf-8") as f:
                self.events = [json.loads(line) for line in f]

    def lines(self):
        return [line.rstrip() for line in self.out.splitlines()]

    def of(self, kind):
        return [e[1:] for e in self.events if e[0] == kind]

    def __repr__(self):
        return "<korvane exit %s>\nstdout:\n%s\nstderr:\n%s" % (self.rc, self.out, self.err)


def serial_entry(device, serial_number, vid=0x1A86):
    """One USB serial adapter as the operating system lists it."""
    return {"device": device, "description": "USB Single Serial", "manufacturer": "QinHeng",
            "vid": vid, "pid": 0x55D3, "serial_number": serial_number}


class Korvane:
    """`korvane ...` in a fresh interpreter, with a home of its own under tmp."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.home = tmp_path / "home"
        self.home.mkdir(exist_ok=True)
        self.lerobot_home = tmp_path / "hf" / "lerobot"
        self.config_dir = self.lerobot_home / "korvane"
        self.setup_path = self.config_dir / "setup.json"
        self.ports_path = self.config_dir / "ports.json"
        self._runs = 0

    def env(self, sim=False):
        return python_env({"HOME": str(self.home), "HF_HOME": str(self.tmp / "hf"),
                           "HF_LEROBOT_HOME": str(self.lerobot_home), "PYTHONIOENCODING": "utf-8",
                           "COLUMNS": "300"}, drop=("KORVANE_SIM_MOTORS",), sim=sim)

    def __call__(self, *args, index=None, motors=None, stdin="", timeout=60, **rig):
        """Runs the command; rig keys: index (package index URL; default a
        closed port), version, ports ([serial_entry(...)]), cameras ({index:
        [width, height, fps]}), motors (the motor-bus script), leader_window
        (seconds), record_capture, log_probe, lerobot_level."""
        self._runs += 1
        log = self.tmp / ("korvane-run-%d.log" % self._runs)
        rig = dict(rig, log=str(log), index=index or "http://127.0.0.1:%d" % free_port())
        env = self.env(sim=True)
        env["KORVANE_TEST_RIG"] = json.dumps(rig)
        if motors is not None:
            script = self.tmp / ("motors-%d.json" % self._runs)
            script.write_text(json.dumps(motors))
            env["KORVANE_SIM_MOTORS"] = str(script)
        proc = subprocess.run([sys.executable, "-c", LAUNCHER] + list(args), env=env, input=stdin,
                              capture_output=True, text=True, timeout=timeout)
        return Run(proc, str(log), self.home)

    def setup(self):
        return json.loads(self.setup_path.read_text())

    def save_setup(self, setup):
        self.config_dir.mkdir(parents=True, exist_ok=True)
        self.setup_path.write_text(json.dumps(setup, indent=2))


def arms_script(leader, follower, family="feetech", ids=(1, 2, 3, 4, 5, 6), baud=1000000):
    """Motor buses of a leader that moves and a follower that stays still."""
    motors = {str(i): [2000, 2000 + 40 * i, 2000 + 80 * i] for i in ids}
    still = {str(i): [2000] for i in ids}
    return {
        leader: {family: {str(baud): list(ids)}, "positions": motors},
        follower: {family: {str(baud): list(ids)}, "positions": still},
    }
