"""Uploads when the recording server (the Node Flight peer, a process of its
own here) is killed and started again, or stops reading; and the saved files
when a save is killed while writing."""
import contextlib
import os
import resource
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import python_env

np = pytest.importorskip("numpy")

from flight_peer import FlightPeer, values  # noqa: E402

from korvane.grpc_client import OrvexGrpcClient  # noqa: E402

STATE = np.zeros(6, np.float32)
FPS = 30.0


class Lines(contextlib.redirect_stdout):
    """Stands in for sys.stdout within a with-block (pytest puts its own
    capture back between the phases of a test, so not in a fixture): the
    upload's lines, with the time each came."""

    def __init__(self):
        super().__init__(self)
        self.lines = []
        self.lock = threading.Lock()

    def write(self, text):
        now = time.monotonic()
        with self.lock:
            self.lines += [(now, line) for line in text.splitlines() if line]
        return len(text)

    def flush(self):
        pass

    def starting(self, prefix):
        with self.lock:
            return [(t, line) for t, line in self.lines if line.startswith(prefix)]




def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise AssertionError("no VmRSS")


def log_frames(client, seconds, first, make_obs, rate=FPS, each=None):
    """Logs frames numbered from `first` at `rate` for `seconds`; returns
    [(time logged, number)] and the longest log_robot_data call."""
    start = time.monotonic()
    logged, slowest = [], 0.0
    n = 0
    while n / rate < seconds:
        delay = start + n / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        t = time.monotonic()
        client.log_robot_data(make_obs(float(first + n)), [0.0] * 6)
        slowest = max(slowest, time.monotonic() - t)
        logged.append((t, float(first + n)))
        if each:
            each()
        n += 1
    return logged, slowest


def small_frame(ts):
    return {"timestamp": ts, "observation.images.front": np.zeros((48, 64, 3), np.uint8), "state": STATE}


# --- a recording server that is killed and listens again on its port -------------------

def test_uploads_resume_soon_after_the_server_listens_again():
    peer = FlightPeer()
    port = peer.port
    client = OrvexGrpcClient(peer.location)
    lines = Lines()
    try:
        with lines:
            before, _ = log_frames(client, 1.0, 0, small_frame)
            client.wait_pending(10)
            peer.kill()
            # Down for a while, so that a back-off that grows would by now
            # wait seconds between connection attempts.
            down, _ = log_frames(client, 6.0, len(before), small_frame)
            old, peer = peer, FlightPeer(port=port)
            listening = time.monotonic()
            after, _ = log_frames(client, 5.0, len(before) + len(down), small_frame)
            client.shutdown()
    finally:
        peer.close()
    got = {values(p)["timestamp"] for p in old.puts + peer.puts}
    assert {ts for _, ts in before} <= got
    back = [(t, ts) for t, ts in after if ts in got]
    assert back, "nothing arrived after the server listened again"
    # Back within about a second (with a margin for a loaded machine) ...
    assert back[0][0] - listening < 2.5, back[0][0] - listening
    # ... and from then on every frame arrives.
    assert [ts for t, ts in after if t >= back[0][0]] == [ts for _, ts in back]
    # Each lost frame printed its line and was not sent again.
    lost = len(before) + len(down) + len(after) - len(got)
    assert len(lines.starting("Flight error: ")) == lost > 0
    assert len(old.puts) + len(peer.puts) == len(got)


# --- a recording server that stops reading ----------------------------------------------

def test_stalled_server_keeps_the_backlog_bounded():
    limit = 6 << 20
    rng = np.random.default_rng(3)
    # Noise: each frame's JPEG file is some 400 KB, so an unbounded backlog
    # would grow by tens of MiB during the stall.
    cameras = [rng.integers(0, 256, size=(480, 640, 3), dtype=np.uint8) for _ in range(4)]

    def noisy_frame(ts):
        return {"timestamp": ts, "observation.images.front": cameras[int(ts) % 4], "state": STATE}

    peer = FlightPeer()
    peer.set(brief=True)
    client = OrvexGrpcClient(peer.location)
    client._backlog_limit = limit
    assert client._backlog_limit == limit
    peak = [0.0]

    def sample():
        peak[0] = max(peak[0], rss_mib())

    lines = Lines()
    try:
        with lines:
            warm, _ = log_frames(client, 0.5, 0, noisy_frame, rate=100)
            client.wait_pending(10)
            base = rss_mib()
            peer.signal(signal.SIGSTOP)
            try:
                stalled, slowest = log_frames(client, 3.0, len(warm), noisy_frame, rate=100, each=sample)
            finally:
                peer.signal(signal.SIGCONT)
            resumed = time.monotonic()
            client.wait_pending(30)
            later, _ = log_frames(client, 0.5, len(warm) + len(stalled), noisy_frame, rate=20)
            client.shutdown()
        stats = peer.stats()
    finally:
        peer.close()
    got = {values(p)["timestamp"] for p in peer.puts}
    dropped = lines.starting("Error sending data: ")
    # The frames that did not fit were dropped at once, each with its line ...
    assert dropped and all("frame dropped" in line and "limit" in line for _, line in dropped), dropped[:3]
    assert all(t < resumed for t, _ in dropped), [(t - resumed, line) for t, line in dropped if t >= resumed][:3]
    assert len(got) + len(dropped) == len(warm) + len(stalled) + len(later) == stats["puts"] + len(dropped)
    assert not lines.starting("Flight error: ")
    # ... the caller never waited on the stalled server ...
    assert slowest < 0.25, slowest
    # ... the process stayed within the limit (and some room for the allocator) ...
    assert peak[0] - base < (limit >> 20) + 24, (base, peak[0])
    # ... and once the backlog drained every frame arrived again.
    assert {ts for _, ts in later} <= got


# --- the saved files: temporary files of writers that ended mid-write --------------------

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
    return subprocess.run([sys.executable, "-c", textwrap.dedent(SAVE).replace("CAMERAS", str(cameras))], env=python_env(),
                          capture_output=True, text=True, timeout=60, preexec_fn=limit)


def temporaries(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(".tmp"))


def test_a_save_removes_what_a_killed_save_left_but_not_a_live_writers_file():
    folder = os.path.join(os.environ["HF_LEROBOT_HOME"], "korvane")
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
