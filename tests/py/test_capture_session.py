"""One browser session (run_session) end to end: the simulated arms, headless
Chromium playing the operator from a script, the stand-in hosted service for
signalling and the session calls, the Node Flight server for the frames."""
import json
import logging
import time
import types

import pytest

from conftest import sim_rig, use_as_hosted_service

pytestmark = pytest.mark.usefixtures("watchdog")

np = pytest.importorskip("numpy")

from flight_peer import values  # noqa: E402

import korvane  # noqa: E402
import korvane.session  # noqa: E402

FRONT = "observation.images.cam_front"
WRIST = "observation.images.cam_wrist"
CAMS = [FRONT, WRIST]
ALL = object()


@pytest.fixture
def rig(capture):
    with sim_rig("so101", {"front": (160, 120), "wrist": (160, 120)}) as r:
        yield r


@pytest.fixture
def service(service, monkeypatch):
    return use_as_hosted_service(service, monkeypatch)


@pytest.fixture
def ports():
    import korvane.ports
    return korvane.ports


def save_setup(ports, selected):
    role = ports.PortRoleConfig
    setup = ports.CaptureSetup(robot_type="so101_follower", teleop_type="so101_leader",
                               leader=role("L1", "/dev/l", "feetech"), follower=role("F1", "/dev/f", "feetech"),
                               selected_cameras=selected)
    ports.save_capture_setup(setup)


def posts(service, path):
    return [body for (method, p, body) in service.requests if method == "POST" and p == path]


def statuses(messages):
    return [m for m in messages if "status" in m]


def start(cmd="start"):
    return {"on": {"status": "waiting", "episode": 1}, "send": {"command": cmd}}


def run_operated(capture, rig, service, browser, plan, selected, duration=None, user="op", robot=None):
    """run_session with a page that plays `plan`; returns (result, messages the page got)."""
    real_robot, teleop, (tap, rap, rop) = rig
    robot = robot or real_robot
    page = browser.open(service.url + "/operator.html")
    page.eval("startOperator(%s).then(() => runPlan(%s)); 0" % (json.dumps(user), json.dumps(plan)))
    try:
        result = capture.run_session(robot, teleop, tap, rap, rop, CAMS, selected, robot_cfg=real_robot.config,
                                     teleop_cfg=teleop.config, duration=duration, user_id=user)
        messages = [json.loads(m) for m in page.eval("state.messages")]
    finally:
        page.close()
    return result, messages


def rows(flight):
    return [values(p) for p in flight.puts]


# ------------------------------------------------------------------ loop rate


class Stop(Exception):
    pass


@pytest.mark.parametrize("rates, name, fps, warning", [
    ([30, 15], "so101_follower", 15,
     "Cameras have different FPS values: [30, 15]. Using minimum (15) to avoid dropping frames."),
    ([30, 30], "so101_follower", 30, None),
    ([None, 30], ALL, 30, None),
    ([0, 30, 15, 15], "", 15,
     "Cameras have different FPS values: [30, 15, 15]. Using minimum (15) to avoid dropping frames."),
    ([], "x", None, None),
    ([None, 0], "x", None, None),
], ids=["30+15", "30+30", "no-rate+30-no-name", "zero-dups-empty-name", "no-cameras", "no-rates"])
def test_loop_rate_and_session_arguments(capture, monkeypatch, caplog, rates, name, fps, warning):
    made = []

    def stand_in(**kwargs):
        made.append(kwargs)
        raise Stop

    monkeypatch.setattr(korvane.session, "OrvexSession", stand_in)
    cams = {"c%d" % i: types.SimpleNamespace(fps=r) for i, r in enumerate(rates)}
    robot = types.SimpleNamespace(config=types.SimpleNamespace(cameras=cams))
    if name is not ALL:
        robot.name = name
    caplog.set_level(logging.INFO)
    with pytest.raises(ValueError if fps is None else Stop):
        capture.run_session(robot, None, None, None, None, ["k"], None, user_id="u")
    warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    if fps is None:
        assert made == [] and warnings == []
        return
    assert warnings == ([warning] if warning else [])
    assert "Using camera FPS: %d" % fps in [r.getMessage() for r in caplog.records if r.levelname == "INFO"]
    assert made == [{"camera_names": ["k"], "repo_id": "teleoperation", "fps": fps, "user_id": "u",
                     "robot_type": "unknown" if name is ALL else name}]


# ------------------------------------------------------ the main road, in full


def frame_stamps(capture, monkeypatch):
    """The time stamp of every frame captured, in the order captured."""
    stamps = []
    real = capture._capture_frame

    def noted(*args, **kwargs):
        stamps.append(kwargs["timestamp"] if "timestamp" in kwargs else args[5])
        return real(*args, **kwargs)

    monkeypatch.setattr(capture, "_capture_frame", noted)
    return stamps


def test_cameras_episodes_retry_and_end_with_a_dataset_name(capture, rig, service, browser, flight, ports,
                                                             monkeypatch):
    save_setup(ports, [])
    stamps = frame_stamps(capture, monkeypatch)
    plan = [
        {"on": "camera_selection", "send": {"command": "select_cameras", "selected": [FRONT]}},
        start(),
        {"on": {"status": "recording", "episode": 1}, "delay": 300, "send": {"command": "end_episode"}},
        {"on": {"status": "waiting", "episode": 2}, "send": {"command": "start"}},
        {"on": {"status": "recording", "episode": 2}, "delay": 400, "send": {"command": "retry_episode"}},
        {"on": {"status": "recording", "retried": True}, "delay": 400,
         "send": {"command": "end", "datasetName": "me/demo"}},
    ]
    result, messages = run_operated(capture, rig, service, browser, plan, None)
    assert result == [FRONT]
    assert statuses(messages) == [
        {"status": "waiting"},
        {"status": "camera_selection", "cameras": CAMS, "selected": CAMS},
        {"status": "waiting", "episode": 1},
        {"status": "recording", "episode": 1},
        {"status": "idle", "episode": 1, "completed": True},
        {"status": "waiting", "episode": 2},
        {"status": "recording", "episode": 2},
        {"status": "recording", "retried": True},
    ]
    assert ports.load_capture_setup().selected_cameras == [FRONT]

    # Every frame was delivered before the close returned; only the selected camera was recorded.
    got = rows(flight)
    assert all(r[FRONT][:2] == b"\xff\xd8" and WRIST not in r for r in got)
    ends = sorted((r for r in got if r["episode_end"]), key=lambda r: r["timestamp"])
    assert len(ends) == 2 and all(e["fps"] == 30 and e["robot_type"] == "so101_follower" for e in ends)
    # The closing frame counts from the episode's start, not from the retry:
    # at least the time recorded before the retry (the last stamp before it,
    # from a clock started after the episode's) plus the time since (the last
    # stamp after it).
    closing = ends[-1]
    assert stamps[-1] == closing["timestamp"]
    retry = max(i for i in range(1, len(stamps) - 1) if stamps[i] < stamps[i - 1])
    last_before, last_after = stamps[retry - 1], stamps[-2]
    assert last_before > 0 and last_after > 0, stamps
    assert closing["timestamp"] >= last_before + last_after, (closing["timestamp"], last_before, last_after)
    assert all(r["timestamp"] < closing["timestamp"] for r in got if not r["episode_end"])

    assert posts(service, "/sessions/episodes/end") == [{"userId": "op", "repoId": "teleoperation"}] * 2
    assert posts(service, "/sessions/episodes/reset") == [{"userId": "op"}]
    assert posts(service, "/sessions/end") == [
        {"userId": "op", "repoId": "me/demo", "robotType": "so101_follower", "fps": 30}]


# ----------------------------------------------- waiting and recording states

DROPPED = [{"command": "end_episode"}, {"command": "retry_episode"},
           {"command": "select_cameras", "selected": [WRIST]}]


def gate_loop_until_a_command_is_queued(capture, monkeypatch):
    """The episode loop starts only once the page's next command has arrived,
    so that its first poll finds it."""
    real = capture.teleop_loop

    def gated(**kwargs):
        queue = kwargs["session"]._streamer._command_queue
        deadline = time.monotonic() + 10
        while queue.empty() and time.monotonic() < deadline:
            time.sleep(0.005)
        return real(**kwargs)

    monkeypatch.setattr(capture, "teleop_loop", gated)


@pytest.mark.parametrize("plan, duration, frames, episode_ends, export", [
    # waiting: commands other than "start" are dropped; "end" closes with export (nothing to export).
    ([{"on": {"status": "waiting", "episode": 1}, "sendAll": DROPPED + [{"command": "end"}]}], None, 0, 0, None),
    # waiting: the page goes away.
    ([{"on": {"status": "waiting", "episode": 1}, "close": True}], None, 0, 0, None),
    # recording: "end" in an episode with frames logs a closing frame and ends the episode.
    ([start(), {"on": {"status": "recording", "episode": 1}, "delay": 400,
                "send": {"command": "end", "datasetName": "ds"}}], None, ALL, 1, "ds"),
    # recording: "end" before the first frame: nothing for the episode.
    ([{"on": {"status": "waiting", "episode": 1}, "sendAll": [{"command": "start"}, {"command": "end"}]}],
     None, 0, 0, None),
    # recording: the page closes mid-episode.
    ([start(), {"on": {"status": "recording", "episode": 1}, "delay": 400, "close": True}],
     None, ALL, 1, "teleoperation"),
    # recording: the time limit ends each episode, "idle" follows, then the next "waiting".
    ([start(), {"on": {"status": "waiting", "episode": 2}, "send": {"command": "end"}}], 0.3, ALL, 1,
     "teleoperation"),
], ids=["waiting-end", "waiting-page-closes", "recording-end", "end-before-a-frame", "recording-page-closes",
        "time-limit"])
def test_state_transitions(capture, rig, service, browser, flight, ports, monkeypatch, request, caplog, plan,
                           duration, frames, episode_ends, export):
    caplog.set_level(logging.DEBUG)
    if request.node.callspec.id == "end-before-a-frame":
        gate_loop_until_a_command_is_queued(capture, monkeypatch)
    save_setup(ports, [WRIST])
    result, messages = run_operated(capture, rig, service, browser, plan, [FRONT], duration=duration)
    # A selection handed in: the browser is not asked and the saved set-up is left alone.
    assert result == [FRONT]
    assert "camera_selection" not in [m["status"] for m in statuses(messages)]
    assert ports.load_capture_setup().selected_cameras == [WRIST]

    got = rows(flight)
    if frames is ALL:
        assert len(got) > 3
    else:
        assert len(got) == frames
    assert sum(r["episode_end"] for r in got) == episode_ends
    assert len(posts(service, "/sessions/episodes/end")) == episode_ends
    assert posts(service, "/sessions/end") == ([] if export is None else [
        {"userId": "op", "repoId": export, "robotType": "so101_follower", "fps": 30}])
    if request.node.callspec.id == "waiting-end":
        # Each dropped command leaves a debug line.
        assert [m for m in caplog.messages if m.startswith("Command ")] == [
            "Command %r ignored while waiting for {'start'}" % d["command"] for d in DROPPED]
    if duration is not None:
        assert {"status": "idle", "episode": 1, "completed": True} in messages
        assert messages.index({"status": "idle", "episode": 1, "completed": True}) < messages.index(
            {"status": "waiting", "episode": 2})


# --------------------------------------------------------- camera selection

SELECT_THEN_RECORD = [start(), {"on": {"status": "recording", "episode": 1}, "delay": 300,
                                "send": {"command": "end"}}]


@pytest.mark.parametrize("handed, saved, chosen", [
    ([], [WRIST], [WRIST]),
    (None, None, [FRONT]),
    (None, [FRONT], []),
], ids=["empty-handed-in", "no-saved-setup", "empty-choice"])
def test_camera_choice_in_the_browser(capture, rig, service, browser, flight, ports, handed, saved, chosen):
    if saved is not None:
        save_setup(ports, saved)
    plan = [{"on": "camera_selection", "send": {"command": "select_cameras", "selected": chosen}}]
    result, messages = run_operated(capture, rig, service, browser, plan + SELECT_THEN_RECORD, handed)
    assert result == chosen
    assert [m["status"] for m in statuses(messages)][:3] == ["waiting", "camera_selection", "waiting"]
    if saved is None:
        assert ports.load_capture_setup() is None
    else:
        assert ports.load_capture_setup().selected_cameras == chosen
    got = rows(flight)
    assert got and all(sorted(k for k in r if k.startswith("observation.images.")) == chosen for r in got)


def test_end_while_choosing_cameras(capture, rig, service, browser, flight, ports):
    save_setup(ports, [WRIST])
    plan = [{"on": "camera_selection", "sendAll": [{"command": "start"}, {"command": "end"}]}]
    result, messages = run_operated(capture, rig, service, browser, plan, None)
    assert result is None
    assert statuses(messages) == [{"status": "waiting"},
                                  {"status": "camera_selection", "cameras": CAMS, "selected": CAMS}]
    assert ports.load_capture_setup().selected_cameras == [WRIST]
    assert posts(service, "/sessions/end") == [] and rows(flight) == []


@pytest.mark.parametrize("bad", ["observation.images.cam_front", [FRONT, 3], None, {"a": 1}])
def test_a_selection_that_is_not_a_list_of_names_is_asked_again(capture, rig, service, browser, flight, ports,
                                                               caplog, bad):
    save_setup(ports, [])
    selecting = {"status": "camera_selection", "cameras": CAMS, "selected": CAMS}
    plan = [{"on": "camera_selection", "send": {"command": "select_cameras", "selected": bad}},
            {"on": "camera_selection", "send": {"command": "select_cameras", "selected": [WRIST]}}]
    result, messages = run_operated(capture, rig, service, browser, plan + SELECT_THEN_RECORD, None)
    assert result == [WRIST]
    assert statuses(messages)[:4] == [{"status": "waiting"}, selecting, selecting, {"status": "waiting", "episode": 1}]
    assert ports.load_capture_setup().selected_cameras == [WRIST]
    assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"] == [
        "Camera selection from the browser is not a list of camera names; asking again."]


# ------------------------------------------------------- errors and mends


class FailingRobot:
    """The simulated follower, failing on its n-th action."""

    def __init__(self, robot, fail_at):
        self._robot = robot
        self._fail_at = fail_at
        self.sent = 0

    def send_action(self, action):
        self.sent += 1
        if self.sent == self._fail_at:
            raise RuntimeError("servo overload on the follower")
        return self._robot.send_action(action)

    def __getattr__(self, name):
        return getattr(self._robot, name)


def test_an_error_in_the_loop_closes_without_export_and_returns_the_selection(capture, rig, service, browser,
                                                                             flight, caplog):
    robot = FailingRobot(rig[0], fail_at=5)
    result, messages = run_operated(capture, rig, service, browser, [start()], [FRONT], robot=robot)
    assert result == [FRONT]
    (err,) = [r for r in caplog.records if r.levelname == "ERROR"]
    assert err.getMessage() == "Session error"
    assert err.exc_info[0] is RuntimeError and "servo overload" in str(err.exc_info[1])
    assert "Traceback" in caplog.text
    assert statuses(messages)[-1] == {"status": "recording", "episode": 1}
    assert posts(service, "/sessions/end") == []
    assert len(rows(flight)) == 4  # the frames of the steps before the failing one were still flushed


def test_an_episode_end_the_server_refused_is_not_reported_as_completed(capture, rig, service, browser, flight,
                                                                        caplog):
    service.session_replies["/sessions/episodes/end"] = (500, '{"error": "disk full"}', 0)
    plan = [start(),
            {"on": {"status": "recording", "episode": 1}, "delay": 300, "send": {"command": "end_episode"}},
            {"on": {"status": "waiting", "episode": 2}, "send": {"command": "end"}}]
    result, messages = run_operated(capture, rig, service, browser, plan, [FRONT])
    assert result == [FRONT]
    assert {"status": "idle", "episode": 1, "completed": False} in messages
    assert any(r.levelname == "ERROR" and "not confirmed" in r.getMessage() for r in caplog.records)


def test_a_connection_that_never_comes_up_closes_the_session(capture, rig, service, browser, monkeypatch, caplog):
    made = []

    class QuickSession(korvane.session.OrvexSession):
        def connect(self, timeout=15.0, blocking=True):
            made.append(self)
            return super().connect(timeout=2.0, blocking=blocking)

    monkeypatch.setattr(korvane.session, "OrvexSession", QuickSession)
    robot, teleop, (tap, rap, rop) = rig
    page = browser.open(service.url + "/operator.html")
    # The page answers the offer and goes away at once: the link never comes up.
    page.eval("startOperator('op').then(() => state.pc.close()); 0")
    try:
        result = capture.run_session(robot, teleop, tap, rap, rop, CAMS, [FRONT], user_id="op")
    finally:
        page.close()
    assert result is None
    assert "Connection timeout" in [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    (s,) = made
    assert s._thread is None or not s._thread.is_alive()  # closed: its loop thread is gone
    assert posts(service, "/sessions/end") == []
