"""The teleoperation loop with a real OrvexSession: frames go to the Node Flight
server (decoded with apache-arrow), the episode calls to the stand-in service,
and, in the last test, commands and video to headless Chromium."""
import json
import sys
import time

import pytest

from conftest import PEERS, sim_rig

np = pytest.importorskip("numpy")

sys.path.insert(0, PEERS)
from flight_peer import values  # noqa: E402

import korvane  # noqa: E402
from korvane import OrvexSession  # noqa: E402

FRONT = "observation.images.cam_front"
WRIST = "observation.images.cam_wrist"


@pytest.fixture
def rig(capture):
    with sim_rig("so101", {"front": (160, 120), "wrist": (160, 120)}) as r:
        yield r


class Script:
    """Runs actions when the robot has been read a given number of times:
    the way a test makes things happen at a chosen step of the loop."""

    def __init__(self, robot, actions):
        self._robot = robot
        self._actions = dict(actions)
        self.reads = 0

    def get_observation(self):
        obs = self._robot.get_observation()
        self.reads += 1
        action = self._actions.pop(self.reads, None)
        if action:
            action()
        return obs

    def __getattr__(self, name):
        return getattr(self._robot, name)


class DrivenLink:
    """The real session, with the browser link held up by the test (no page):
    commands are put into the session's own queue."""

    def __init__(self, session):
        self._s = session
        self.statuses = []

    is_connected = True

    def send_status(self, status, data=None):
        self.statuses.append((status, data))
        self._s.send_status(status, data)

    def command(self, text):
        return lambda: self._s._streamer._command_queue.put_nowait(text)

    def __getattr__(self, name):
        return getattr(self._s, name)


def recorded(pipeline, into):
    def run(pair):
        out = pipeline(pair)
        into.append(out)
        return out
    return run


def posts(service, path):
    return [(t, body) for (method, p, body), t in zip(service.requests, service.times)
            if method == "POST" and p == path]


def new_session(service, fps=30):
    return OrvexSession([FRONT, WRIST], repo_id="teleoperation", robot_type="so101_follower", fps=fps,
                        server_url=service.url, user_id="op")


def test_episode_frames_reach_the_flight_server(capture, rig, service, flight):
    robot, teleop, (tap, rap, rop) = rig
    s = new_session(service)
    link = DrivenLink(s)
    actions = []
    scripted = Script(robot, {5: link.command("end_episode")})
    reason = capture.teleop_loop(teleop=teleop, robot=scripted, fps=30, teleop_action_processor=recorded(tap, actions),
                                 robot_action_processor=rap, robot_observation_processor=rop,
                                 selected_cameras=[FRONT], duration=None, session=link)
    assert reason == "end_episode"
    # Five steps, then the step that takes "end_episode" records only the episode-end frame.
    rows = [values(p) for p in flight.wait_puts(6)]
    assert len(rows) == 6 and s.episode_index == 1
    assert [r["episode_end"] for r in rows] == [False] * 5 + [True]
    assert "fps" not in rows[0] and rows[-1]["fps"] == 30 and rows[-1]["robot_type"] == "so101_follower"
    # The action values travel in the action's key order.
    assert [r["action"] for r in rows] == [list(a.values()) for a in actions]
    assert list(actions[0]) == ["%s.pos" % m for m in ("shoulder_pan", "shoulder_lift", "elbow_flex",
                                                       "wrist_flex", "wrist_roll", "gripper")]
    stamps = [r["timestamp"] for r in rows]
    assert stamps == sorted(stamps) and stamps[0] < 1
    for r in rows:
        assert FRONT in r and WRIST not in r and r[FRONT][:2] == b"\xff\xd8"  # JPEG of the selected camera only
        assert len(r["state"]) == 6
    # The episode end is posted after the last frame has landed.
    (end_t, end_body), = posts(service, "/sessions/episodes/end")
    assert end_body == {"userId": "op", "repoId": "teleoperation"}
    assert end_t >= max(p["finished"] for p in flight.puts) / 1000
    s.close(export=False)


@pytest.mark.parametrize("reset_ok", [True, False], ids=["reset", "reset-refused"])
def test_retry_with_the_service(capture, rig, service, flight, caplog, reset_ok):
    robot, teleop, (tap, rap, rop) = rig
    if not reset_ok:
        service.session_replies["/sessions/episodes/reset"] = (500, "{}", 0)
    s = new_session(service, fps=50)
    link = DrivenLink(s)
    scripted = Script(robot, {3: link.command("retry_episode"), 6: link.command("end_episode")})
    assert capture.teleop_loop(teleop, scripted, 50, tap, rap, rop, [WRIST], None, link) == "end_episode"
    rows = [values(p) for p in flight.wait_puts(7)]
    stamps = [r["timestamp"] for r in rows]
    assert [r["episode_end"] for r in rows] == [False] * 6 + [True]
    assert [b for _, b in posts(service, "/sessions/episodes/reset")] == [{"userId": "op"}]
    assert link.statuses == [("recording", {"retried": reset_ok})]
    if reset_ok:
        # The server dropped the first three frames; the episode clock restarted with the retry.
        assert stamps[3] < stamps[2] and stamps[3:] == sorted(stamps[3:])
    else:
        assert stamps == sorted(stamps)
        assert any(r.levelname == "ERROR" and "reset failed" in r.getMessage() for r in caplog.records)
    s.close(export=False)


def test_browser_drives_the_loop(capture, rig, service, flight):
    from browser import Browser

    robot, teleop, (tap, rap, rop) = rig
    browser = Browser()
    try:
        s = new_session(service)
        page = browser.open(service.url + "/operator.html")
        page.eval("startOperator(%s); 0" % json.dumps("op"))
        assert s.connect(timeout=30) is True

        def say(command):
            return lambda: page.eval("send(%s); 0" % json.dumps({"command": command}))

        scripted = Script(robot, {10: say("retry_episode"), 40: say("end_episode")})
        t0 = time.monotonic()
        reason = capture.teleop_loop(teleop=teleop, robot=scripted, fps=30, teleop_action_processor=tap,
                                     robot_action_processor=rap, robot_observation_processor=rop,
                                     selected_cameras=[FRONT, WRIST], session=s)
        assert reason == "end_episode" and time.monotonic() - t0 < 20
        n = scripted.reads  # every capture logs one frame, the episode-end frame included
        rows = [values(p) for p in flight.wait_puts(n)]
        assert len(rows) == n
        assert [r["episode_end"] for r in rows].count(True) == 1 and rows[-1]["episode_end"] is True
        assert [b for _, b in posts(service, "/sessions/episodes/reset")] == [{"userId": "op"}]
        assert len(posts(service, "/sessions/episodes/end")) == 1

        messages = page.eval("state.messages")
        assert '{"status": "recording", "retried": true}' in messages

        def decoded():
            stats = page.eval("videoStats()")
            return [(st["frameWidth"], st["frameHeight"]) for st in stats if st["framesDecoded"] > 0]
        deadline = time.monotonic() + 15
        while decoded() != [(160, 120), (160, 120)]:
            assert time.monotonic() < deadline, decoded()
            time.sleep(0.3)

        # The page goes away: the next episode ends at the next poll, as an "end".
        page.close()
        deadline = time.monotonic() + 15
        while s.is_connected:
            assert time.monotonic() < deadline
            time.sleep(0.2)
        assert capture.teleop_loop(teleop, robot, 30, tap, rap, rop, [FRONT], None, s) == "end"
        s.close(export=False)
    finally:
        browser.close()
