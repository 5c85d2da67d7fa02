"""The capture entry (teleoperate) and serve mode (run_hosted_serve) with the
simulated arms, headless Chromium as the operator, the stand-in hosted service
and the Node Flight server; Ctrl-C as SIGINT to the process."""
import json
import logging
import os
import signal
import threading
import time

import pytest

from conftest import SIM, Child, python_env, use_as_hosted_service

pytestmark = pytest.mark.usefixtures("watchdog")

np = pytest.importorskip("numpy")

from flight_peer import values  # noqa: E402

import korvane  # noqa: E402

FRONT = "observation.images.cam_front"
WRIST = "observation.images.cam_wrist"
CAMS = [FRONT, WRIST]


@pytest.fixture
def service(service, monkeypatch):
    """The stand-in service as the hosted service of the settings; each new
    offer starts the exchange afresh, as for sessions served one after another."""
    service.fresh_offers = True
    return use_as_hosted_service(service, monkeypatch)


@pytest.fixture
def arms(capture, monkeypatch):
    """Robot and teleoperator configurations of the simulated so101 arms; the
    list gets every connect and disconnect of either arm, in order."""
    from lerobot.cameras.opencv.configuration_opencv import OpenCVCameraConfig
    from lerobot.robots.so101_follower import SO101Follower, SO101FollowerConfig
    from lerobot.teleoperators.so101_leader import SO101Leader, SO101LeaderConfig

    events = []
    for cls, who in ((SO101Follower, "robot"), (SO101Leader, "teleop")):
        for op in ("connect", "disconnect"):
            def wrapped(self, *a, _orig=getattr(cls, op), _tag="%s %s" % (op, who), **kw):
                events.append(_tag)
                return _orig(self, *a, **kw)
            monkeypatch.setattr(cls, op, wrapped)
    cams = {"front": OpenCVCameraConfig(index_or_path=0, width=160, height=120, fps=30),
            "wrist": OpenCVCameraConfig(index_or_path=1, width=160, height=120, fps=30)}
    robot_cfg = SO101FollowerConfig(port="/dev/f", cameras=cams)
    teleop_cfg = SO101LeaderConfig(port="/dev/l")
    return robot_cfg, teleop_cfg, events


def posts(service, path):
    return [body for (method, p, body) in service.requests if method == "POST" and p == path]


def messages_of(page):
    return [json.loads(m) for m in page.eval("state.messages")]


def operate(browser, service, plan, user="op"):
    page = browser.open(service.url + "/operator.html")
    page.eval("startOperator(%s).then(() => runPlan(%s)); 0" % (json.dumps(user), json.dumps(plan)))
    return page


def offers(service):
    return len([1 for (m, p, b) in service.requests if m == "POST" and p == "/webrtc/offer"])


# ------------------------------------------------------------------ serve mode


def test_serve_runs_sessions_in_a_row_under_one_login(capture, arms, service, browser, flight, monkeypatch, caplog):
    import korvane.serve_runtime as serve
    robot_cfg, teleop_cfg, events = arms
    logins = []

    def login(**kwargs):
        logins.append(kwargs)
        return "op-1"

    monkeypatch.setattr(serve, "authenticate_with_browser", login)
    plans = [
        [{"on": "camera_selection", "send": {"command": "select_cameras", "selected": [WRIST]}},
         {"on": {"status": "waiting", "episode": 1}, "send": {"command": "start"}},
         {"on": {"status": "recording", "episode": 1}, "delay": 300, "send": {"command": "end_episode"}},
         {"on": {"status": "waiting", "episode": 2}, "send": {"command": "end", "datasetName": "first"}}],
        [{"on": {"status": "waiting", "episode": 1}, "send": {"command": "start"}},
         {"on": {"status": "recording", "episode": 1}, "delay": 300,
          "send": {"command": "end", "datasetName": "second"}}],
    ]
    pages = []

    def operator():
        for n, plan in enumerate(plans, 1):
            service.wait_for(lambda: offers(service) >= n, timeout=60)
            pages.append(operate(browser, service, plan, user="op-1"))
        # The third session is waiting for a browser: Ctrl-C.
        service.wait_for(lambda: offers(service) >= 3, timeout=60)
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)

    driver = threading.Thread(target=operator, daemon=True)
    caplog.set_level(logging.INFO)
    driver.start()
    assert serve.run_hosted_serve(robot_cfg=robot_cfg, teleop_cfg=teleop_cfg, selected_cameras=None) is None
    driver.join(10)
    first, second = [messages_of(p) for p in pages]
    for p in pages:
        p.close()

    assert logins == [{"frontend_url": korvane.config.LUMARA_URL, "callback_port": 8765}]
    assert events == ["connect teleop", "connect robot", "disconnect teleop", "disconnect robot"]
    # The browser chose the cameras once; the second session was handed that choice.
    assert [m["status"] for m in first if "status" in m].count("camera_selection") == 1
    assert "camera_selection" not in [m.get("status") for m in second]
    assert {"status": "idle", "episode": 1, "completed": True} in first
    rows = [values(p) for p in flight.puts]
    assert rows and all(WRIST in r and FRONT not in r for r in rows)
    assert [(b["userId"], b["repoId"]) for b in posts(service, "/sessions/end")] == [("op-1", "first"),
                                                                                     ("op-1", "second")]
    assert {b["userId"] for b in posts(service, "/sessions/episodes/end")} == {"op-1"}

    log = [r.getMessage() for r in caplog.records if r.name == "root"]
    bar = "=" * 60
    assert ("\n%s\n  korvane serve\n  HTTP  : %s\n  Flight: %s\n%s"
            % (bar, service.url, korvane.config.ORVEX_GRPC_SERVER, bar)) in log
    waiting = "Waiting for browser connection via " + service.url
    ended = "Session ended. Waiting for next browser connection..."
    assert [m for m in log if m in (waiting, ended, "Shutting down...")] == [
        waiting, ended, waiting, ended, waiting, "Shutting down..."]


def test_serve_gives_back_each_sessions_connection(capture, arms, service, browser, flight, monkeypatch):
    """Sessions served one after another, each with live video and a short
    recording, ended by the page's "end" or by the page closing: what a
    session's connection held (threads, descriptors, sockets that listen) is
    given back, so the counts stay flat from session to session."""
    from proc_counts import counts
    import korvane.serve_runtime as serve
    robot_cfg, teleop_cfg, _ = arms
    monkeypatch.setattr(serve, "authenticate_with_browser", lambda **kw: "op")
    sessions = 7
    ending = {"end": {"send": {"command": "end", "datasetName": "soak"}}, "close": {"close": True}}
    seen = []  # counts as each session's connection is being made (one connection alive)

    def operator():
        for n in range(1, sessions + 1):
            service.wait_for(lambda: offers(service) >= n, timeout=60)
            time.sleep(0.5)
            seen.append(counts())
            end = ending["end" if n % 2 else "close"]
            page = operate(browser, service, [
                {"on": {"status": "waiting", "episode": 1}, "send": {"command": "start"}},
                dict({"on": {"status": "recording", "episode": 1}, "delay": 500}, **end)], user="op")
            service.wait_for(lambda: offers(service) >= n + 1, timeout=60)
            page.close()
        time.sleep(0.5)
        seen.append(counts())
        os.kill(os.getpid(), signal.SIGINT)

    driver = threading.Thread(target=operator, daemon=True)
    driver.start()
    serve.run_hosted_serve(robot_cfg, teleop_cfg, [FRONT, WRIST])
    driver.join(10)
    # Each session recorded and was exported, whichever way it ended.
    assert len(seen) == sessions + 1 and len(posts(service, "/sessions/end")) == sessions
    # Session 3 on: the first sessions load what stays loaded (plug-ins, pools).
    base, last = seen[2], seen[-1]
    assert last["listening"] <= base["listening"], [c["listening"] for c in seen]
    assert last["threads"] <= base["threads"] + 3, ([c["threads"] for c in seen], last["thread_names"])
    assert last["fds"] <= base["fds"] + 10, [c["fds"] for c in seen]


def test_serve_goes_on_after_an_error_in_the_episode_loop(capture, arms, service, browser, flight, monkeypatch,
                                                          caplog):
    import korvane.serve_runtime as serve
    from lerobot.robots.so101_follower import SO101Follower
    robot_cfg, teleop_cfg, events = arms
    monkeypatch.setattr(serve, "authenticate_with_browser", lambda **kw: "op")
    sent = []
    real_send = SO101Follower.send_action

    def send_action(self, action):
        sent.append(1)
        if len(sent) == 3:
            raise RuntimeError("bus timeout on the follower")
        return real_send(self, action)

    monkeypatch.setattr(SO101Follower, "send_action", send_action)
    pages = []

    def operator():
        service.wait_for(lambda: offers(service) >= 1, timeout=60)
        pages.append(operate(browser, service, [{"on": {"status": "waiting", "episode": 1},
                                                 "send": {"command": "start"}}]))
        service.wait_for(lambda: offers(service) >= 2, timeout=60)
        pages.append(operate(browser, service, []))
        deadline = time.monotonic() + 30
        while {"status": "waiting", "episode": 1} not in messages_of(pages[1]):
            assert time.monotonic() < deadline
            time.sleep(0.1)
        os.kill(os.getpid(), signal.SIGINT)

    driver = threading.Thread(target=operator, daemon=True)
    caplog.set_level(logging.INFO)
    driver.start()
    serve.run_hosted_serve(robot_cfg, teleop_cfg, [FRONT])
    driver.join(10)
    first, second = [messages_of(p) for p in pages]
    for p in pages:
        p.close()
    # The selection handed in was used by both sessions: the browser was never asked.
    assert "camera_selection" not in [m.get("status") for m in first + second]
    log = [r.getMessage() for r in caplog.records if r.name == "root"]
    error = log.index("Session error")
    assert log[error + 1:error + 3] == ["Session ended. Waiting for next browser connection...",
                                        "Waiting for browser connection via " + service.url]
    assert log[-1] == "Shutting down..."
    assert posts(service, "/sessions/end") == []
    assert events[-2:] == ["disconnect teleop", "disconnect robot"]


def test_serve_ends_with_a_session_error_outside_the_episode_loop(capture, arms, service, monkeypatch):
    import korvane.serve_runtime as serve
    robot_cfg, teleop_cfg, events = arms
    monkeypatch.setattr(serve, "authenticate_with_browser", lambda **kw: "op")
    service.offer_status = 503  # the hosted service refuses the offer
    with pytest.raises(RuntimeError, match="offer"):
        serve.run_hosted_serve(robot_cfg, teleop_cfg, [FRONT])
    assert events == ["connect teleop", "connect robot", "disconnect teleop", "disconnect robot"]


def test_serve_setup_errors_disconnect_nothing(capture, arms, service, monkeypatch):
    import korvane.serve_runtime as serve
    robot_cfg, teleop_cfg, events = arms

    def login(**kwargs):
        raise OSError("callback port taken")

    monkeypatch.setattr(serve, "authenticate_with_browser", login)
    with pytest.raises(OSError, match="callback port taken"):
        serve.run_hosted_serve(robot_cfg, teleop_cfg, None)
    assert events == ["connect teleop", "connect robot"]


# --------------------------------------------------------------- capture entry


def test_teleoperate_logs_the_record_and_disconnects_after_a_session_error(capture, arms, service, monkeypatch,
                                                                          caplog):
    robot_cfg, teleop_cfg, events = arms
    monkeypatch.setattr(korvane.auth, "authenticate_with_browser", lambda **kw: "op")
    service.offer_status = 500
    cfg = capture.TeleoperateConfig(teleop=teleop_cfg, robot=robot_cfg, selected_cameras=[FRONT], repo_id="x/y")
    caplog.set_level(logging.INFO)
    with pytest.raises(RuntimeError, match="offer"):
        capture.teleoperate(cfg)
    assert events == ["connect teleop", "connect robot", "disconnect teleop", "disconnect robot"]
    record = next(r.getMessage() for r in caplog.records if "'selected_cameras'" in r.getMessage())
    assert max(len(line) for line in record.splitlines()) <= 80
    top = ["repo_id", "robot", "selected_cameras", "teleop", "teleop_time_s", "use_webrtc", "webrtc_server_url"]
    assert sorted(top, key=lambda k: record.index("'%s':" % k)) == top
    assert "'x/y'" in record and "'/dev/l'" in record  # configurations are shown down to their fields


SCRIPT = """
import logging, sys
sys.path.insert(0, %(sim)r)
import korvane, korvane.auth
import korvane.capture as capture
from lerobot.cameras.opencv.configuration_opencv import OpenCVCameraConfig
from lerobot.robots.so101_follower import SO101Follower, SO101FollowerConfig
from lerobot.teleoperators.so101_leader import SO101Leader, SO101LeaderConfig

korvane.auth.authenticate_with_browser = lambda **kw: "op"
for cls, who in ((SO101Follower, "robot"), (SO101Leader, "teleop")):
    def disconnect(self, _orig=cls.disconnect, _who=who):
        print("disconnect", _who, flush=True)
        return _orig(self)
    cls.disconnect = disconnect
logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%%(levelname)s %%(message)s", force=True)
cams = {"front": OpenCVCameraConfig(index_or_path=0, width=160, height=120, fps=30)}
cfg = capture.TeleoperateConfig(teleop=SO101LeaderConfig(port="/dev/l"),
                                robot=SO101FollowerConfig(port="/dev/f", cameras=cams),
                                selected_cameras=[%(front)r])
capture.teleoperate(cfg)
print("RETURNED", flush=True)
"""


class Process(Child):
    """The capture entry in a process of its own; its output lines as they come."""

    def __init__(self, service, flight):
        env = python_env({"ORVEX_HTTP_SERVER": service.url, "ORVEX_GRPC_SERVER": flight.location})
        super().__init__(SCRIPT % {"sim": SIM, "front": FRONT}, env)

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        self.end(30)
        return self.proc.returncode


@pytest.mark.parametrize("when", ["waiting-for-browser", "waiting-for-start", "recording"])
def test_ctrl_c_ends_the_capture_cleanly(service, flight, browser, when):
    p = Process(service, flight)
    page = None
    try:
        p.wait_line("Using camera FPS: 30")
        if when == "waiting-for-browser":
            service.wait_for(lambda: offers(service) >= 1)
            time.sleep(0.5)
        elif when == "waiting-for-start":
            page = operate(browser, service, [])
            deadline = time.monotonic() + 30
            while {"status": "waiting", "episode": 1} not in messages_of(page):
                assert time.monotonic() < deadline
                time.sleep(0.1)
            time.sleep(0.3)  # previews are going out
        else:
            page = operate(browser, service, [{"on": {"status": "waiting", "episode": 1},
                                               "send": {"command": "start"}}])
            flight.wait_puts(5)
        rc = p.interrupt()
    finally:
        if p.proc.poll() is None:
            p.proc.kill()
        if page is not None:
            page.close()
    assert rc == 0, "\n".join(p.lines[-40:])
    tail = [l for l in p.lines if l in ("INFO KeyboardInterrupt - exiting without export", "INFO Shutting down...",
                                        "disconnect teleop", "disconnect robot", "RETURNED")]
    expected = ["INFO Shutting down...", "disconnect teleop", "disconnect robot", "RETURNED"]
    if when != "waiting-for-browser":  # inside the episode loop
        expected.insert(0, "INFO KeyboardInterrupt - exiting without export")
    assert tail == expected
    assert not any("Traceback" in l for l in p.lines), p.lines
    assert posts(service, "/sessions/end") == []


@pytest.mark.parametrize("with_library", [True, False], ids=["robot-library", "no-robot-library"])
def test_loading_serve_mode_loads_the_capture_module(with_library):
    from conftest import run_python
    proc = run_python("""
        import sys
        try:
            import korvane.serve_runtime as serve
        except ImportError as e:
            print("ImportError", e.name, "korvane.serve_runtime" in sys.modules)
        else:
            import korvane.auth, korvane.capture
            print(serve.run_session is korvane.capture.run_session,
                  serve.authenticate_with_browser is korvane.auth.authenticate_with_browser)
    """, env=python_env(sim=with_library))
    assert proc.stdout.split() == (["True", "True"] if with_library else ["ImportError", "lerobot", "False"])
