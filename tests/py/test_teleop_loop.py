"""The teleoperation loop and the episode-end step, driven with a scripted session."""
import logging
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import python_env, sim_rig

np = pytest.importorskip("numpy")

FRONT = "observation.images.cam_front"
WRIST = "observation.images.cam_wrist"


class ScriptedSession:
    """Stands in for the recording session: the test decides what each poll
    yields and when the link drops; every call is noted in `events`."""

    def __init__(self, commands=None, drop_at=None, reset_ok=True):
        self.commands = dict(commands or {})
        self.drop_at = drop_at
        self.reset_ok = reset_ok
        self.polls = 0
        self.events = []

    def wait_for_command(self, timeout=1.0, blocking=True):
        assert timeout == 0.001 and blocking is True
        n = self.polls
        self.polls += 1
        if n > 2000:
            return "end"  # a loop that never ends would hang the suite
        cmd = self.commands.get(n)
        self.events.append(("poll", n, cmd))
        return cmd

    @property
    def is_connected(self):
        return self.drop_at is None or self.polls <= self.drop_at

    def update_frame(self, camera_key, frame):
        self.events.append(("update_frame", camera_key, frame))

    def log_frame(self, observation, action, episode_end=False):
        self.events.append(("log_frame", observation, action, episode_end))

    def reset_episode(self):
        self.events.append(("reset_episode",))
        return self.reset_ok

    def end_episode(self):
        self.events.append(("end_episode",))
        return True

    def send_status(self, status, data=None):
        self.events.append(("send_status", status, data))

    def of(self, kind):
        return [e for e in self.events if e[0] == kind]

    def logged(self):
        return [(e[1], e[2], e[3]) for e in self.of("log_frame")]


@pytest.fixture
def rig(capture):
    with sim_rig("koch", {"front": (32, 24), "wrist": (32, 24)}) as r:
        yield r


@pytest.fixture
def pauses(monkeypatch, capture):
    """The values the loop hands to the robot library's pause."""
    import lerobot.utils.robot_utils as ru

    seen = []
    real = ru.busy_wait

    def busy_wait(seconds):
        seen.append(seconds)
        real(seconds)

    monkeypatch.setattr(ru, "busy_wait", busy_wait)
    return seen


def run(capture, rig, session=None, fps=200, duration=None, selected=(FRONT, WRIST)):
    robot, teleop, (tap, rap, rop) = rig
    return capture.teleop_loop(
        teleop=teleop, robot=robot, fps=fps, teleop_action_processor=tap, robot_action_processor=rap,
        robot_observation_processor=rop, selected_cameras=list(selected), duration=duration, session=session)


def test_without_session_runs_at_the_rate_until_the_time_limit(capture, rig, pauses):
    robot, teleop, _ = rig
    t0 = time.perf_counter()
    assert run(capture, rig, session=None, fps=50, duration=0.3) == "duration"
    elapsed = time.perf_counter() - t0
    assert elapsed >= 0.3
    # 0.3 s at 50 steps/s, the step reaching the limit included; a loaded
    # machine may run fewer steps, never more.
    assert 1 <= robot.action_count <= 16
    assert robot.action_count == len(pauses) == teleop.action_count
    assert all(p <= 0.02 for p in pauses)


# (commands by poll number, poll at which the link drops, result, normal frames, episode-end frame, message)
COMMAND_CASES = [
    pytest.param({3: "end"}, None, "end", 3, False, "Stop recording requested", id="end"),
    pytest.param({3: "end"}, 3, "end", 3, False, "Stop recording requested", id="end-before-link-test"),
    pytest.param({3: "end_episode"}, None, "end_episode", 3, True, "Episode ended.", id="end_episode"),
    pytest.param({3: "end_episode"}, 3, "end", 3, False, "Browser disconnected",
                 id="dropped-link-wins-over-end_episode"),
    pytest.param({3: "retry_episode"}, 3, "end", 3, False, "Browser disconnected",
                 id="dropped-link-wins-over-retry"),
    pytest.param({}, 0, "end", 0, False, "Browser disconnected", id="dropped-before-first-frame"),
    pytest.param({1: "start", 2: "select_cameras", 3: "bogus", 5: "end"}, None, "end", 5, False,
                 "Stop recording requested", id="other-commands-dropped"),
]


@pytest.mark.parametrize("commands,drop_at,result,frames,end_frame,message", COMMAND_CASES)
def test_commands(capture, rig, caplog, pauses, commands, drop_at, result, frames, end_frame, message):
    caplog.set_level(logging.INFO)
    robot = rig[0]
    session = ScriptedSession(commands, drop_at=drop_at)
    assert run(capture, rig, session) == result
    # Only the steps that logged a normal frame sent an action and paused.
    assert len(pauses) == robot.action_count == frames
    logged = session.logged()
    assert [flag for _, _, flag in logged] == [False] * frames + ([True] if end_frame else [])
    assert len(session.of("end_episode")) == (1 if end_frame else 0)
    assert session.of("reset_episode") == [] and session.of("send_status") == []
    if end_frame:
        assert session.events[-1] == ("end_episode",) and session.events[-2][0] == "log_frame"
    assert message in caplog.messages
    assert {"Stop recording requested", "Browser disconnected", "Episode ended."} & set(caplog.messages) == {message}


def test_each_step_feeds_the_tracks_then_logs_by_reference(capture, rig):
    robot, _, _ = rig
    session = ScriptedSession({4: "end"})
    run(capture, rig, session, selected=[WRIST, "observation.images.cam_unknown"])
    events = [e for e in session.events if e[0] in ("update_frame", "log_frame")]
    assert [e[0] for e in events] == ["update_frame", "log_frame"] * 4
    for feed, log in zip(events[::2], events[1::2]):
        frame, action = log[1], log[2]
        assert list(frame) == [WRIST, "state", "timestamp"]
        assert feed[1] == WRIST and feed[2] is frame[WRIST]
        assert frame[WRIST].shape == (24, 32, 3) and frame[WRIST].dtype == np.uint8
        assert isinstance(action, list) and len(action) == 6
    # The action values are the processed action in key order, the one the follower was sent.
    assert events[-1][2] == list(robot.last_action.values())
    stamps = [e[1]["timestamp"] for e in events[1::2]]
    assert stamps == sorted(stamps) and 0 <= stamps[0] < 1


def test_empty_selection_feeds_no_track(capture, rig):
    session = ScriptedSession({3: "end"})
    run(capture, rig, session, selected=[])
    assert session.of("update_frame") == []
    assert [list(f) for f, _, _ in session.logged()] == [["state", "timestamp"]] * 3


def test_retry_restarts_the_episode_clock(capture, rig, caplog, pauses):
    caplog.set_level(logging.INFO)
    session = ScriptedSession({20: "retry_episode", 23: "end_episode"})
    assert run(capture, rig, session, fps=100) == "end_episode"
    assert len(pauses) == rig[0].action_count == 22  # the retry step sends nothing and does not pause
    kinds = [e[0] for e in session.events if e[0] != "poll"]
    i = kinds.index("reset_episode")
    assert kinds[i:i + 2] == ["reset_episode", "send_status"]
    assert session.of("send_status") == [("send_status", "recording", {"retried": True})]
    logged = session.logged()
    assert len(logged) == 20 + 2 + 1  # no frame in the retry step; the end frame last
    stamps = [f["timestamp"] for f, _, _ in logged]
    assert stamps[19] >= 0.18  # 20 steps at 100 steps/s
    # The clock restarts at the retry: the next frames start again near 0.
    assert stamps[20] < 0.1 < stamps[19] and stamps[20] < stamps[21] < stamps[22]
    assert logged[-1][2] is True
    assert "Episode reset. Recording restarted." in caplog.messages


def test_failed_reset_is_not_reported_as_done(capture, rig, caplog):
    caplog.set_level(logging.INFO)
    session = ScriptedSession({5: "retry_episode", 7: "end"}, reset_ok=False)
    assert run(capture, rig, session, fps=100) == "end"
    assert session.of("send_status") == [("send_status", "recording", {"retried": False})]
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and "reset failed" in errors[0].getMessage()
    assert "Episode reset. Recording restarted." not in caplog.messages
    stamps = [f["timestamp"] for f, _, _ in session.logged()]
    assert len(stamps) == 6 and stamps == sorted(stamps)  # the episode goes on, its clock too


# A loaded machine may run fewer steps in the tenth of a second, never more.
@pytest.mark.parametrize("duration,frames", [(0, 1), (0.1, (1, 12))], ids=["zero", "tenth"])
def test_time_limit_with_session(capture, rig, duration, frames):
    session = ScriptedSession()
    assert run(capture, rig, session, fps=100, duration=duration) == "duration"
    logged = session.logged()
    flags = [flag for _, _, flag in logged]
    assert flags[-1] is True and flags.count(True) == 1
    n = len(flags) - 1
    lo, hi = (frames, frames) if isinstance(frames, int) else frames
    assert lo <= n <= hi, [f["timestamp"] for f, _, _ in logged]
    assert logged[-1][0]["timestamp"] >= duration
    assert session.events[-1] == ("end_episode",)
    # The episode-end frame reaches no live track.
    assert len(session.of("update_frame")) == 2 * n


def test_overrun_step_passes_a_negative_pause(capture, rig, pauses):
    robot, teleop, (tap, rap, rop) = rig

    def slow(pair):
        time.sleep(0.015)
        return rap(pair)

    session = ScriptedSession({3: "end"})
    capture.teleop_loop(teleop, robot, 100, tap, slow, rop, [], None, session)
    assert len(pauses) == 3 and all(p < -0.004 for p in pauses)


def test_end_episode_step(capture, rig):
    robot, teleop, (tap, rap, rop) = rig
    session = ScriptedSession()
    sent = robot.action_count
    capture._end_episode(robot, teleop, rop, tap, session, [FRONT], timestamp=2.5)
    assert [e[0] for e in session.events] == ["log_frame", "end_episode"]
    frame, action, flag = session.logged()[0]
    assert flag is True and list(frame) == [FRONT, "state", "timestamp"] and frame["timestamp"] == 2.5
    assert len(action) == 6
    assert robot.action_count == sent  # nothing is sent for the episode-end frame
    with pytest.raises(ValueError):
        capture._end_episode(robot, teleop, rop, tap, None, [FRONT], timestamp=1.0)


def test_errors_pass_unchanged(capture, rig):
    boom = RuntimeError("upload queue gone")

    class Failing(ScriptedSession):
        def log_frame(self, *a, **k):
            raise boom

    with pytest.raises(RuntimeError) as info:
        run(capture, rig, Failing())
    assert info.value is boom

    robot, teleop, (tap, rap, rop) = rig
    robot.disconnect()
    from lerobot.errors import DeviceNotConnectedError

    with pytest.raises(DeviceNotConnectedError):
        run(capture, rig, None, duration=1)
    robot.connect()


@pytest.mark.parametrize("fps", [0, -5])
def test_rate_must_be_positive(capture, rig, fps):
    with pytest.raises(ValueError):
        run(capture, rig, None, fps=fps, duration=0)


def test_interrupt_stops_a_loop_without_limit():
    code = textwrap.dedent("""
        import sys
        import korvane.capture as c
        import lerobot.robots.so100_follower, lerobot.teleoperators.so100_leader
        from lerobot.robots import RobotConfig, make_robot_from_config
        from lerobot.teleoperators import TeleoperatorConfig, make_teleoperator_from_config
        from lerobot.processor import make_default_processors
        r = make_robot_from_config(RobotConfig.get_choice_class("so100_follower")(port="/dev/f"))
        t = make_teleoperator_from_config(TeleoperatorConfig.get_choice_class("so100_leader")(port="/dev/l"))
        r.connect(); t.connect()
        tap, rap, rop = make_default_processors()
        print("ready", flush=True)
        try:
            c.teleop_loop(t, r, 30, tap, rap, rop, [])
        except KeyboardInterrupt:
            print("interrupted", r.action_count > 0, flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", code], env=python_env(sim=True), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
    assert out.strip() == "interrupted True", err
