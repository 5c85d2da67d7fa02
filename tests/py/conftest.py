import contextlib
import os
import signal
import socket
import statistics
import subprocess
import sys
import textwrap
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(ROOT, "sim")
PEERS = os.path.join(ROOT, "tests", "peers")
if PEERS not in sys.path:
    sys.path.insert(0, PEERS)


def pytest_configure(config):
    config.addinivalue_line("markers", "portable: runs on every interpreter built, numpy or not")


@pytest.fixture(autouse=True)
def _own_hf_home(tmp_path, monkeypatch):
    """Every test gets its own robot-library home; nothing touches the user's."""
    hf = tmp_path / "hf"
    monkeypatch.setenv("HF_HOME", str(hf))
    monkeypatch.setenv("HF_LEROBOT_HOME", str(hf / "lerobot"))
    cfg = sys.modules.get("korvane.config")
    if cfg is not None:
        monkeypatch.setattr(cfg, "HF_HOME", str(hf))
        monkeypatch.setattr(cfg, "HF_LEROBOT_HOME", str(hf / "lerobot"))
    yield


def python_env(extra=None, drop=(), sim=False):
    """The environment for a fresh interpreter that imports the same korvane."""
    env = dict(os.environ)
    for name in drop:
        env.pop(name, None)
    if sim:
        env["PYTHONPATH"] = SIM + os.pathsep + env.get("PYTHONPATH", "")
    env.update(extra or {})
    return env


def run_python(code, env=None, timeout=60, check=True, **kwargs):
    """Runs code in a fresh interpreter (the one running the tests)."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env if env is not None else python_env(),
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )
    if check and proc.returncode != 0:
        raise AssertionError("subprocess failed (%d):\n%s\n%s" % (proc.returncode, proc.stdout, proc.stderr))
    return proc


class Child:
    """Python code in a process (and process group) of its own, started at
    once; its output lines (stdout and stderr together) as they come, each
    with the time it came."""

    def __init__(self, code, env, args=()):
        self.proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *args], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, start_new_session=True)
        self.timed = []
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cv:
                self.timed.append((time.monotonic(), line.rstrip("\n")))
                self._cv.notify_all()

    @property
    def lines(self):
        with self._cv:
            return [line for _, line in self.timed]

    def tell(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait_line(self, text, timeout=30):
        """The time the first line holding text came."""
        with self._cv:
            found = lambda: next((t for t, line in self.timed if text in line), None)  # noqa: E731
            assert self._cv.wait_for(lambda: found() is not None, timeout), self.text()
            return found()

    def end(self, timeout):
        """Waits at most timeout for the process to end and for every line it
        wrote to be read; the time it ended."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("still running after %s s:\n%s" % (timeout, self.text()))
        ended = time.monotonic()
        self._reader.join(30)
        assert not self._reader.is_alive()
        return ended

    def kill(self):
        """Ends the process and every process it started, if still running."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def starting(self, prefix):
        return [line for line in self.lines if line.startswith(prefix)]

    def text(self, last=60):
        return "\n".join(self.lines[-last:])


def free_port():
    """A loopback port that nothing listens on (at the moment of asking)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ------------------------------------------------------------ real test peers


def started_flight_peer():
    """A Node Flight server for a fixture to yield, closed after it."""
    from flight_peer import FlightPeer
    peer = FlightPeer()
    yield peer
    peer.close()


def reset_around(peer):
    """The peer for one test: plain answers and no calls before and after it."""
    peer.reset()
    yield peer
    peer.reset()


@pytest.fixture(scope="session")
def flight_peer():
    """The Node Flight server (apache-arrow decodes every DoPut), one per run."""
    yield from started_flight_peer()


@pytest.fixture
def flight(flight_peer):
    yield from reset_around(flight_peer)


@pytest.fixture
def service(flight, monkeypatch):
    """The stand-in signalling service (it also answers the session calls),
    with the Flight location pointed at the test's Flight peer."""
    import korvane
    from signalling import Signalling
    monkeypatch.setattr(korvane.config, "ORVEX_GRPC_SERVER", flight.location)
    with Signalling() as s:
        yield s


def use_as_hosted_service(service, monkeypatch):
    """Points the settings' hosted service at the stand-in (sessions take it from there)."""
    import korvane
    monkeypatch.setattr(korvane.config, "ORVEX_HTTP_SERVER", service.url)
    return service


def write_browser(path, body):
    """Writes an executable stand-in of the user's web browser: it detaches
    from the caller at once (as a real browser does), then runs body with the
    address it was given in sys.argv[1]."""
    path.write_text("#!%s\n" % sys.executable + textwrap.dedent("""\
        import os, sys
        if os.fork():
            os._exit(0)
        os.setsid()
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        """) + textwrap.dedent(body))
    path.chmod(0o755)
    return path


@pytest.fixture
def watchdog():
    """A session that hangs is interrupted instead of holding up the run."""
    timer = threading.Timer(120, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.daemon = True
    timer.start()
    yield
    timer.cancel()


@pytest.fixture
def http():
    """A loopback HTTP service that records requests and answers as told."""
    from fakes_http import FakeHttp
    fake = FakeHttp()
    yield fake
    fake.close()


@pytest.fixture
def make_client():
    """OrvexGrpcClient(...) that the test's end shuts down."""
    from korvane.grpc_client import OrvexGrpcClient
    clients = []

    def make(*args, **kwargs):
        c = OrvexGrpcClient(*args, **kwargs)
        clients.append(c)
        return c

    yield make
    for c in clients:
        c.shutdown()


@pytest.fixture(scope="session")
def browser():
    """One headless Chromium for the run; each test opens its own pages."""
    from browser import Browser
    b = Browser()
    yield b
    b.close()


# ------------------------------------------------- the simulated robot library


@pytest.fixture(scope="module")
def capture():
    """korvane.capture, loaded with the simulated robot library on the path."""
    if SIM not in sys.path:
        sys.path.insert(0, SIM)
    import korvane.capture
    return korvane.capture


@contextlib.contextmanager
def sim_rig(model, cameras):
    """A connected simulated follower and leader of one model ("so101", "koch",
    ...) with the given {name: (width, height)} cameras, and the three default
    pipelines; both are disconnected afterwards."""
    from lerobot.cameras.opencv.configuration_opencv import OpenCVCameraConfig
    from lerobot.processor import make_default_processors
    from lerobot.robots import RobotConfig, make_robot_from_config
    from lerobot.teleoperators import TeleoperatorConfig, make_teleoperator_from_config
    import importlib
    importlib.import_module("lerobot.robots.%s_follower" % model)  # registers the types
    importlib.import_module("lerobot.teleoperators.%s_leader" % model)

    cams = {name: OpenCVCameraConfig(index_or_path=i, width=w, height=h, fps=30)
            for i, (name, (w, h)) in enumerate(cameras.items())}
    robot = make_robot_from_config(RobotConfig.get_choice_class(model + "_follower")(port="/dev/f", cameras=cams))
    teleop = make_teleoperator_from_config(TeleoperatorConfig.get_choice_class(model + "_leader")(port="/dev/l"))
    teleop.connect()
    robot.connect()
    try:
        yield robot, teleop, make_default_processors()
    finally:
        teleop.disconnect()
        robot.disconnect()


# ------------------------------------------------------------ Ctrl-C wake-ups

# Blocking calls wake every 100 ms to look for Ctrl-C. A wake-up measured here
# also holds the time for the signal to be delivered, for the waiting thread to
# be scheduled and to take the GIL back, which on a loaded machine (several
# builds beside the tests) adds milliseconds to tens of them. That delay is
# measured in the same test, with the same signals against a loop of plain
# 10 ms sleeps (which run the handlers as soon as the signal lands), and the
# wait is held to the rule plus it.
WAKE_RULE_S = 0.1
# Room for a delay that hits the wait but not the reference: the median has
# little (it holds a 100 ms wake-up against a 200 ms one), the second-worst a
# little more (it tells a 100 ms wake-up from a 0.5 or 1 s one).
WAKE_MEDIAN_MARGIN_S = 0.02
WAKE_MARGIN_S = 0.08
# Uneven gaps between the signals, so that they land at different points of
# the wake-up cycle; the first lets the call reach its wait.
_SIGNAL_GAPS = (0.3, 0.043, 0.071, 0.017, 0.089, 0.056, 0.031, 0.097)


def wake_delays(call, signals=len(_SIGNAL_GAPS)):
    """Runs call() on this (the main) thread while another thread signals the
    process `signals` times, each after the handler ran for the previous one;
    the handler raises KeyboardInterrupt at the last. A Python signal handler
    runs only when the waiting call checks for signals, so each delay between
    a signal and its handler is how long the wait took to notice it.
    Returns (delays in seconds, whether call() ended with KeyboardInterrupt)."""
    import time

    delays = []
    sent = [0.0]
    ran = threading.Event()

    def handler(signum, frame):
        delays.append(time.monotonic() - sent[0])
        ran.set()
        if len(delays) >= signals:
            raise KeyboardInterrupt

    def sender():
        for gap in _SIGNAL_GAPS[:signals]:
            time.sleep(gap)
            ran.clear()
            sent[0] = time.monotonic()
            os.kill(os.getpid(), signal.SIGUSR1)
            if not ran.wait(10):
                return

    old = signal.signal(signal.SIGUSR1, handler)
    thread = threading.Thread(target=sender, daemon=True)
    interrupted = False
    try:
        thread.start()
        call()
    except KeyboardInterrupt:
        interrupted = True
    finally:
        thread.join(15)
        signal.signal(signal.SIGUSR1, old)
    return delays, interrupted


def _sleep_loop():
    import time
    while True:
        time.sleep(0.01)


def reference_wake_delays(signals=len(_SIGNAL_GAPS)):
    """The same signals against a loop of plain 10 ms sleeps: what delivery
    and scheduling alone cost on this machine right now."""
    delays, interrupted = wake_delays(_sleep_loop, signals)
    assert interrupted and len(delays) == signals, delays
    return delays


def assert_wakes_in_time(delays, interrupted, signals=len(_SIGNAL_GAPS), reference=None):
    """The wait noticed the signals within the rule, beyond what the machine
    took to deliver them to a plain sleep loop (measured here unless given)."""
    assert interrupted, delays
    assert len(delays) == signals, delays
    ref = reference if reference is not None else reference_wake_delays(signals)
    shown = (["%.3f" % d for d in delays], "reference", ["%.3f" % d for d in ref])
    # A wait that wakes every 100 ms notices a signal after half of that on
    # the median; one that wakes every 200 ms after more than 100 ms.
    assert statistics.median(delays) < WAKE_RULE_S + statistics.median(ref) + WAKE_MEDIAN_MARGIN_S, shown
    # One late wake-up is the machine's doing; two are the wait's.
    assert sorted(delays)[-2] < WAKE_RULE_S + sorted(ref)[-2] + WAKE_MARGIN_S, shown
    assert max(delays) < 1.0, shown
