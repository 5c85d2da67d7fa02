"""The demo behind scripts/demo.sh: two whole `korvane capture` runs on the
simulated arms and cameras, against local stand-ins of the hosted service and
the recording server, with headless Chromium playing the operator.

It runs inside a private network namespace (scripts/demo.sh sees to that) and
starts and stops every peer itself. Run 1 finds the hardware (fake serial
ports, scripted motor buses, three cameras) and saves setup.json in a scratch
robot-library home; the operator logs in, picks two of the three cameras,
records two episodes, retries the second once and ends with a dataset name.
Run 2 takes the saved set-up and the saved camera choice, records one episode
and ends in the middle of it. Then it checks what the recording server got
against what korvane says it recorded, writes the report and exits 0 only when
every expected frame arrived.
"""
import argparse
import base64
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # leave no caches in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PEERS = os.path.join(ROOT, "tests", "peers")
sys.path.insert(0, PEERS)
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))

from browser import Browser, BrowserError  # noqa: E402
from flight_peer import FlightPeer  # noqa: E402
from signalling import Signalling  # noqa: E402

USER = "demo-operator"
T0 = time.monotonic()

# The computer the demo pretends to be: two USB serial adapters with an arm of
# six Feetech motors each, a built-in serial port that is no USB device, and
# three cameras. The leader arm is the one on ttyACM1: it is being moved.
PORTS = [
    {"device": "/dev/ttyS0", "description": "ttyS0", "manufacturer": None,
     "vid": None, "pid": None, "serial_number": None},
    {"device": "/dev/ttyACM0", "description": "USB Single Serial", "manufacturer": "QinHeng",
     "vid": 0x1A86, "pid": 0x55D3, "serial_number": "5A46085081"},
    {"device": "/dev/ttyACM1", "description": "USB Single Serial", "manufacturer": "QinHeng",
     "vid": 0x1A86, "pid": 0x55D3, "serial_number": "5A46085097"},
]
CAMERAS = {0: (640, 480, 30), 1: (640, 480, 30), 2: (480, 360, 30)}
MOTOR_IDS = [1, 2, 3, 4, 5, 6]
MOTORS = {
    "/dev/ttyACM0": {"feetech": {"1000000": MOTOR_IDS}, "scan_delay": 0.2,
                     "positions": {str(i): [2048] for i in MOTOR_IDS}},
    "/dev/ttyACM1": {"feetech": {"1000000": MOTOR_IDS}, "scan_delay": 0.3,
                     "positions": {"1": [2048, 2070, 2110, 2160, 2200, 2230],
                                   "2": [1800, 1790, 1760, 1720],
                                   "3": [2300, 2310, 2340, 2390, 2420],
                                   "6": [2000, 2040, 2100, 2100, 2060]}},
}
CHOSEN = ["observation.images.cam_cam_0", "observation.images.cam_cam_2"]
DATASETS = ["demo-first-run", "demo-second-run"]


class DemoFailed(Exception):
    pass


def say(text):
    print("[demo %5.1fs] %s" % (time.monotonic() - T0, text), flush=True)


# ------------------------------------------------------------------- operator


class Operator:
    """Headless Chromium on the operator page (tests/peers/demo_operator.mjs)."""

    def __init__(self):
        try:
            self.browser = Browser(script="demo_operator.mjs")
        except BrowserError as e:
            raise DemoFailed("headless Chromium did not start: %s" % e)

    def call(self, op, timeout=30, **fields):
        try:
            return self.browser.call(op, timeout=timeout, **fields)
        except BrowserError as e:
            raise DemoFailed("browser: %s failed: %s" % (op, e))

    def eval(self, expr):
        return self.call("eval", expr=expr)

    def close(self):
        self.browser.close()


# ------------------------------------------------ what the hosted service saw


class Recording:
    """The session calls of the hosted-service stand-in, answered as the real
    service does, and where in the recording server's stream of frames each
    call came (the session posts them only after its frames were delivered)."""

    def __init__(self, flight):
        self.flight = flight
        self.lock = threading.Lock()
        self.calls = []  # (path, body, frames at the recording server by then)
        self.episodes = 0
        self.boundary = 0

    def restart(self):
        with self.lock:
            self.calls.clear()
            self.episodes = 0
            self.boundary = len(self.flight.puts)

    def frames_now(self):
        # The peer answers in order, so every frame reported before this
        # answer has been read by then.
        self.flight.stats()
        return len(self.flight.puts)

    def handle(self, path, body):
        with self.lock:
            n = self.frames_now()
            self.calls.append((path, body, n))
            if path == "/sessions/episodes/end":
                index = self.episodes
                self.episodes += 1
                self.boundary = n
                return 200, json.dumps({"success": True, "episodeIndex": index, "totalEpisodes": self.episodes})
            if path == "/sessions/episodes/reset":
                cleared = n - self.boundary
                self.boundary = n
                return 200, json.dumps({"success": True, "framesCleared": cleared})
            if path == "/sessions/end":
                name = (body or {}).get("repoId")
                return 200, json.dumps({"success": True, "status": "export_started", "repoId": name,
                                        "episodes": self.episodes})
        return None


# --------------------------------------------------------------- korvane run


KEY_LINES = re.compile(r"Detected robot type|Detected leader|Detected \d+ camera|Setup saved|Config saved|"
                       r"Using saved setup|Authenticated as|Browser connected|Cameras selected|"
                       r"Using camera FPS|Episode \d+ (ended|reset)|Exporting dataset|Dataset export|"
                       r"Traceback|Error|error|Failed")


class Capture:
    """One `korvane capture` process, its output kept in a log file."""

    def __init__(self, command, env, log_path):
        self.log_path = log_path
        self.lines = []
        self.started = time.time()
        self.log = open(log_path, "w", encoding="utf-8")
        self.proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1, errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.log.write(line)
            self.log.flush()
            line = line.rstrip("\n")
            self.lines.append(line)
            if KEY_LINES.search(line):
                print("             korvane | " + line.strip()[:110], flush=True)

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout):
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise DemoFailed("korvane capture did not end within %ds of the operator's \"end\"" % timeout)
        self.reader.join(5)
        self.log.close()
        return rc

    def stop(self):
        """Ctrl-C first (korvane shuts down cleanly), then harder."""
        for sig, grace in ((signal.SIGINT, 10), (signal.SIGTERM, 5), (signal.SIGKILL, 5)):
            if self.proc.poll() is not None:
                break
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
        if not self.log.closed:
            self.reader.join(2)
            self.log.close()

    def tail(self, n=25):
        return "\n".join("    " + line for line in self.lines[-n:])


def wait_until(what, check, capture, timeout, step=0.05):
    """Polls check() until it gives a true value; fails early when korvane has ended."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if not capture.alive():
            raise DemoFailed("korvane capture ended (exit code %s) while waiting for %s" % (capture.proc.returncode, what))
        if time.monotonic() > end:
            raise DemoFailed("timed out after %ds waiting for %s" % (timeout, what))
        time.sleep(step)


class Demo:
    def __init__(self, args):
        self.args = args
        self.out = args.out
        self.work = os.path.join(self.out, "work")
        self.hf_home = os.path.join(self.out, "hf-home")
        self.lerobot_home = os.path.join(self.hf_home, "lerobot")
        self.setup_json = os.path.join(self.lerobot_home, "korvane", "setup.json")
        self.urls = os.path.join(self.work, "opened-urls")
        self.runs = []
        self.flight = None
        self.service = None
        self.operator = None
        self.capture = None

    # ------------------------------------------------------------ set-up

    def prepare(self):
        os.makedirs(self.work)
        os.makedirs(os.path.join(self.out, "home"))
        with open(os.path.join(self.work, "hardware.json"), "w") as f:
            json.dump({"ports": PORTS,
                       "cameras": {str(i): {"width": w, "height": h, "fps": fps}
                                   for i, (w, h, fps) in CAMERAS.items()}}, f, indent=1)
        with open(os.path.join(self.work, "motors.json"), "w") as f:
            json.dump(MOTORS, f, indent=1)

    def start_peers(self):
        say("starting the recording server stand-in (Node Arrow Flight server)")
        self.flight = FlightPeer()
        self.recording = Recording(self.flight)
        say("starting the hosted-service stand-in (login, signalling, session calls)")
        self.service = Signalling()
        self.service.login_user = USER
        self.service.pages["/orvex"] = (os.path.join(HERE, "operator.html"), "text/html; charset=utf-8")
        self.service.session_handler = self.recording.handle
        self.service.__enter__()
        say("starting headless Chromium for the operator")
        self.operator = Operator()

    def env(self):
        env = dict(os.environ)
        for name in ("TURN_USERNAME", "TURN_CREDENTIAL", "PYTHONHOME", "PYTHONSTARTUP"):
            env.pop(name, None)
        path = [os.path.join(HERE, "hardware"), os.path.join(ROOT, "sim")]
        if self.args.stage:
            path.insert(0, self.args.stage)
        env.update({
            "HOME": os.path.join(self.out, "home"),
            "HF_HOME": self.hf_home,
            "HF_LEROBOT_HOME": self.lerobot_home,
            "ORVEX_HTTP_SERVER": self.service.url,
            "ORVEX_GRPC_SERVER": self.flight.location,
            "LUMARA_URL": self.service.url,
            "BROWSER": os.path.join(HERE, "open-url"),
            "KORVANE_DEMO_URLS": self.urls,
            "KORVANE_DEMO_HARDWARE": os.path.join(self.work, "hardware.json"),
            "KORVANE_SIM_MOTORS": os.path.join(self.work, "motors.json"),
            "PYTHONPATH": os.pathsep.join(path),
            "PYTHONUNBUFFERED": "1",
            "PYTHONDONTWRITEBYTECODE": "1",
            "COLUMNS": "100",
        })
        return env

    # ----------------------------------------------------------- one run

    def page_wait(self, what, expr, timeout=20):
        return wait_until(what, lambda: self.operator.eval(expr), self.capture, timeout)

    def send(self, message):
        self.operator.eval("send(%s)" % json.dumps(message))

    def run(self, number):
        road = "discovery" if number == 1 else "saved set-up"
        say("run %d: `korvane capture` (%s road)" % (number, road))
        self.service.forget_link()
        self.recording.restart()
        if os.path.exists(self.urls):
            os.remove(self.urls)
        first_put = len(self.flight.puts)
        run = {"number": number, "road": road, "first_put": first_put}
        self.runs.append(run)
        debug = ["--debug"] if os.environ.get("KORVANE_DEMO_DEBUG") else []
        self.capture = Capture(self.args.korvane + debug + ["capture"], self.env(),
                               os.path.join(self.out, "capture-%d.log" % number))
        run["started"] = self.capture.started

        def opened():
            try:
                with open(self.urls) as f:
                    return f.readline().strip()
            except FileNotFoundError:
                return None
        url = wait_until("korvane to open the login page", opened, self.capture, 45)
        say("korvane opened the login page; the operator logs in")
        final = self.operator.call("goto", url=url, until="**/orvex", timeout=30)
        if not final.endswith("/orvex"):
            raise DemoFailed("the login ended on %s" % final)
        self.page_wait("the live link", "state.channelOpenAt && state.tiles.length === 3 && state.cameraNames.length === 3")
        say("live link up: %d video tracks, control channel open" % 3)
        self.page_wait("the first live frame", "state.firstFrameAt")
        run["answered_at"] = self.operator.eval("state.answeredAt") / 1000.0
        run["first_frame_at"] = self.operator.eval("state.firstFrameAt") / 1000.0
        say("first live frame in the browser %.2f s after the page answered the offer"
            % (run["first_frame_at"] - run["answered_at"]))

        if number == 1:
            self.page_wait("the camera choice", "hasStatus('camera_selection')")
            names = self.operator.eval("state.cameraNames")
            say("the operator chooses 2 of %d cameras: %s" % (len(names), ", ".join(CHOSEN)))
            self.send({"command": "select_cameras", "selected": CHOSEN})
            self.episode(1, seconds=2.0)
            self.episode(2, seconds=2.0, retry_after=0.8, screenshot=True)
            self.page_wait("\"waiting\" for episode 3", "hasStatus('waiting', 3)")
            say("the operator ends the capture, dataset name %r" % DATASETS[0])
            self.send({"command": "end", "datasetName": DATASETS[0]})
        else:
            self.page_wait("\"waiting\" for episode 1", "hasStatus('waiting', 1)")
            if self.operator.eval("hasStatus('camera_selection')"):
                raise DemoFailed("run 2 asked for the cameras again; the saved choice should be used")
            say("no camera question: the saved choice is used")
            say("episode 1: start")
            self.send({"command": "start"})
            self.page_wait("\"recording\" of episode 1", "hasStatus('recording', 1)")
            time.sleep(2.0)
            say("the operator ends the capture in the middle of episode 1, dataset name %r" % DATASETS[1])
            self.send({"command": "end", "datasetName": DATASETS[1]})
        rc = self.capture.wait(45)
        run["rc"] = rc
        run["ended"] = time.time()
        run["lines"] = list(self.capture.lines)
        run["calls"] = list(self.recording.calls)
        run["last_put"] = len(self.flight.puts)
        self.capture = None
        say("run %d: korvane exited with code %d after %.1f s" % (number, rc, run["ended"] - run["started"]))
        if rc != 0:
            raise DemoFailed("korvane capture exited with code %d (log: %s)" % (rc, os.path.join(self.out, "capture-%d.log" % number)))

    def episode(self, n, seconds, retry_after=None, screenshot=False):
        self.page_wait("\"waiting\" for episode %d" % n, "hasStatus('waiting', %d)" % n)
        say("episode %d: start" % n)
        self.send({"command": "start"})
        self.page_wait("\"recording\" of episode %d" % n, "hasStatus('recording', %d)" % n)
        if retry_after is not None:
            time.sleep(retry_after)
            say("episode %d: retry (the frames so far are dropped)" % n)
            self.send({"command": "retry_episode"})
            self.page_wait("the retry", "state.statuses.some((m) => m.status === 'recording' && m.retried)")
        if screenshot:
            time.sleep(seconds / 2)
            self.page_wait("a live frame on every track", "Object.keys(state.firstFrames).length === 3")
            path = os.path.join(self.out, "operator-page.png")
            self.operator.call("screenshot", path=path)
            say("screenshot of the operator page: %s" % path)
            time.sleep(seconds / 2)
        else:
            time.sleep(seconds)
        say("episode %d: end" % n)
        self.send({"command": "end_episode"})
        self.page_wait("\"idle\" after episode %d" % n, "hasStatus('idle', %d)" % n)

    # -------------------------------------------------------------- close

    def close(self):
        if self.capture is not None:
            say("stopping korvane")
            self.capture.stop()
        if self.operator is not None:
            self.operator.close()
        if self.service is not None:
            self.service.__exit__(None, None, None)
        if self.flight is not None:
            self.flight.close()


# ------------------------------------------------------------------- checks


def jpeg_size(data):
    """(width, height) from a JPEG's frame header, or None when it is no JPEG."""
    if data[:2] != b"\xff\xd8" or data[-2:] != b"\xff\xd9":
        return None
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            return None
        marker = data[i + 1]
        length = int.from_bytes(data[i + 2:i + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            return int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big")
        i += 2 + length
    return None


def column_names(put):
    return [f["name"] for f in put.get("fields", [])]


def row(put):
    out = {}
    for name, values in put.get("values", {}).items():
        v = values[0] if values else None
        if isinstance(v, dict) and "base64" in v:
            v = base64.b64decode(v["base64"])
        out[name] = v
    return out


def analyse(demo):
    """Splits each run's frames into episodes and checks them; returns (report lines, problems)."""
    problems = []
    lines = []
    camera_sizes = {"observation.images.cam_cam_%d" % i: (w, h) for i, (w, h, _) in CAMERAS.items()}
    jpegs = {}
    saved_jpeg = {}
    total_frames = 0
    total_episodes = 0
    for run in demo.runs:
        puts = demo.flight.puts[run["first_put"]:run["last_put"]]
        logged_ends = [int(m.group(1)) for m in (re.search(r"Episode \d+ ended with (\d+) frames", l) for l in run["lines"]) if m]
        logged_resets = [int(m.group(1)) for m in (re.search(r"Episode \d+ reset, (\d+) frames cleared", l) for l in run["lines"]) if m]
        episodes = []
        start = 0
        cleared = []  # per reset, in order
        cleared_here = 0
        for path, body, n in run["calls"]:
            n -= run["first_put"]
            if path == "/sessions/episodes/reset":
                cleared.append(n - start)
                cleared_here += n - start
                start = n
            elif path == "/sessions/episodes/end":
                episodes.append({"frames": puts[start:n], "cleared": cleared_here})
                cleared_here = 0
                start = n
        if cleared != logged_resets:
            problems.append("run %d: korvane cleared %s frames on its retries, the recording server dropped %s"
                            % (run["number"], logged_resets, cleared))
        if start != len(puts):
            problems.append("run %d: %d frame(s) arrived after the last episode end" % (run["number"], len(puts) - start))
        exports = [(body, n) for path, body, n in run["calls"] if path == "/sessions/end"]
        lines.append("run %d (%s road): `korvane capture` exit code %d, %.1f s; first live frame in the browser "
                     "%.2f s after the page answered the offer (%.1f s after the command started, %s)"
                     % (run["number"], run["road"], run["rc"], run["ended"] - run["started"],
                        run["first_frame_at"] - run["answered_at"], run["first_frame_at"] - run["started"],
                        "hardware discovery and login included" if run["number"] == 1 else "login included"))
        if len(logged_ends) != len(episodes):
            problems.append("run %d: korvane ended %d episode(s), the service saw %d"
                            % (run["number"], len(logged_ends), len(episodes)))
        for i, ep in enumerate(episodes):
            frames = ep["frames"]
            total_frames += len(frames)
            total_episodes += 1
            expected = logged_ends[i] if i < len(logged_ends) else None
            if expected != len(frames):
                problems.append("run %d episode %d: korvane recorded %s frames, the recording server has %d"
                                % (run["number"], i, expected, len(frames)))
            rows = [row(p) for p in frames]
            bad = [p for p in frames if p.get("error") or p.get("num_rows") != 1]
            if bad:
                problems.append("run %d episode %d: %d frame(s) did not decode" % (run["number"], i, len(bad)))
            ends = [k for k, r in enumerate(rows) if r.get("episode_end")]
            if ends != [len(rows) - 1]:
                problems.append("run %d episode %d: episode-end flag on frames %s of %d" % (run["number"], i, ends, len(rows)))
            cams = sorted({c for p in frames for c in column_names(p) if c.startswith("observation.images.")})
            if cams != sorted(CHOSEN):
                problems.append("run %d episode %d: image columns %s, chosen %s" % (run["number"], i, cams, CHOSEN))
            for r in rows:
                if r.get("user_id") != USER:
                    problems.append("run %d episode %d: a frame for user %r" % (run["number"], i, r.get("user_id")))
                    break
            for r in rows:
                for cam in CHOSEN:
                    data = r.get(cam)
                    size = jpeg_size(data) if isinstance(data, bytes) else None
                    if size != camera_sizes[cam]:
                        problems.append("run %d episode %d: %s image is %s, not a %dx%d JPEG"
                                        % (run["number"], i, cam, size, *camera_sizes[cam]))
                        break
                    jpegs.setdefault(cam, []).append(len(data))
                    saved_jpeg.setdefault(cam, data)
            stamps = [r["timestamp"] for r in rows[:-1] if isinstance(r.get("timestamp"), (int, float))]
            rate = (len(stamps) - 1) / (stamps[-1] - stamps[0]) if len(stamps) > 2 and stamps[-1] > stamps[0] else 0.0
            columns = column_names(frames[0]) if frames else []
            last_extra = [c for c in column_names(frames[-1]) if c not in columns] if frames else []
            text = ("  episode %d (index %d): %d frames at the recording server (korvane recorded %s), %.1f frames/s"
                    % (i + 1, i, len(frames), expected, rate))
            if ep["cleared"]:
                text += "; %d earlier frames dropped by the retry" % ep["cleared"]
            lines.append(text)
            lines.append("    %d columns: %s%s" % (len(columns), ", ".join(columns),
                                                  ("; last frame also " + ", ".join(last_extra)) if last_extra else ""))
        if len(exports) != 1:
            problems.append("run %d: %d export requests" % (run["number"], len(exports)))
        for body, _ in exports:
            lines.append("  export request: POST /sessions/end %s" % json.dumps(body))
            want = DATASETS[run["number"] - 1]
            if (body or {}).get("repoId") != want:
                problems.append("run %d: export of %r, the operator named %r" % (run["number"], (body or {}).get("repoId"), want))
    lines.append("JPEG images per recorded camera (the third camera was only previewed):")
    for cam in CHOSEN:
        sizes = jpegs.get(cam, [])
        w, h = camera_sizes[cam]
        if sizes:
            name = cam.rsplit(".", 1)[-1] + ".jpg"
            with open(os.path.join(demo.out, name), "wb") as f:
                f.write(saved_jpeg[cam])
            lines.append("  %s: %dx%d, %d images, %.1f KB on average (%.1f-%.1f KB); one saved as %s"
                         % (cam, w, h, len(sizes), statistics.mean(sizes) / 1024, min(sizes) / 1024,
                            max(sizes) / 1024, name))
        else:
            problems.append("no image of %s arrived" % cam)
    return lines, problems, total_frames, total_episodes


def setup_summary(path):
    try:
        with open(path) as f:
            setup = json.load(f)
    except (OSError, ValueError) as e:
        return None, "setup.json not readable: %s" % e
    return setup, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--stage", default="", help="a staged build to import instead of the installed module")
    ap.add_argument("korvane", nargs="+", help="the korvane command")
    args = ap.parse_args()
    args.out = os.path.abspath(args.out)

    def stop(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)

    demo = Demo(args)
    ok = False
    try:
        demo.prepare()
        demo.start_peers()
        demo.run(1)
        setup, err = setup_summary(demo.setup_json)
        if err:
            raise DemoFailed(err)
        say("setup.json saved by run 1: %s" % demo.setup_json)
        demo.run(2)
        setup, err = setup_summary(demo.setup_json)
        lines, problems, total, episodes = analyse(demo)
        if err:
            problems.append(err)
        elif setup.get("selected_cameras") != CHOSEN:
            problems.append("setup.json keeps the camera choice %r, the operator chose %r"
                            % (setup.get("selected_cameras"), CHOSEN))
        for run in demo.runs:
            marker = "Setup saved" if run["number"] == 1 else "Using saved setup"
            if not any(marker in line for line in run["lines"]):
                problems.append("run %d did not take the %s road (no %r line)" % (run["number"], run["road"], marker))
            for line in run["lines"]:
                if "Error sending data" in line or "Failed to" in line or "Traceback" in line:
                    problems.append("run %d: %s" % (run["number"], line.strip()))
        ok = not problems
        print()
        print("=" * 100)
        print("korvane demo report")
        print("=" * 100)
        print("korvane command: %s%s" % (" ".join(args.korvane), (" (module from %s)" % args.stage) if args.stage else ""))
        if setup:
            print("setup.json: %s" % demo.setup_json)
            print("  robot %s on %s (serial %s), teleoperator %s on %s (serial %s); cameras %s; chosen %s" % (
                setup.get("robot_type"), (setup.get("follower") or {}).get("last_port"),
                (setup.get("follower") or {}).get("serial_number"), setup.get("teleop_type"),
                (setup.get("leader") or {}).get("last_port"), (setup.get("leader") or {}).get("serial_number"),
                ", ".join("%s %sx%s@%s" % (k, v.get("width"), v.get("height"), v.get("fps"))
                          for k, v in (setup.get("cameras") or {}).items()),
                ", ".join(setup.get("selected_cameras") or [])))
        for line in lines:
            print(line)
        print("output folder: %s" % args.out)
        print("  operator-page.png (the operator page with the live tracks), %s, capture-1.log, capture-2.log"
              % ", ".join(c.rsplit(".", 1)[-1] + ".jpg" for c in CHOSEN))
        print("total time: %.1f s" % (time.monotonic() - T0))
        if ok:
            print("RESULT: OK, every expected frame arrived (%d frames in %d episodes)"
                  % (total, episodes))
        else:
            print("RESULT: FAILED")
            for p in problems:
                print("  - " + p)
        print("=" * 100)
    except DemoFailed as e:
        say("FAILED: %s" % e)
        if demo.capture is not None:
            print("last lines of korvane's output:\n" + demo.capture.tail(), flush=True)
    except KeyboardInterrupt:
        say("interrupted")
    finally:
        demo.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
