"""The teleoperation loop and the episode-end step, driven with a scripted session."""
import logging
import signal
import subprocess
import sys
import textwrap
import time
import types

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


class Timeline:
    """The test's own readings of the loop's clock.

    The loop paces itself on the monotonic clock, the one time.monotonic()
    reads. Every hook the loop calls notes when it was entered and left, so
    each reading the loop takes is known to lie between two of ours: its step
    starts after the last pause returned and before the step's first hook,
    and it reads the clock for the pause before the pause is entered. The
    bounds below follow from that order alone, however loaded the machine."""

    EPS = 1e-9  # float rounding of the two sides' readings

    def __init__(self):
        self.marks = []  # (time, what, "in"/"out")
        self.pauses = []  # (seconds asked, time entered, time returned)
        self.t0 = self.t_end = None

    def wrap(self, fn, what):
        def call(*args, **kwargs):
            self.marks.append((time.monotonic(), what, "in"))
            try:
                return fn(*args, **kwargs)
            finally:
                self.marks.append((time.monotonic(), what, "out"))
        return call

    def first(self, what, after, before=float("inf")):
        return next(t for t, w, e in self.marks if w == what and e == "in" and after <= t <= before)

    def steps(self, session):
        """Per paused step: (pause asked, pause entered, pause returned, start of the
        step's first hook, end of its last hook before the pause, end of the
        previous pause)."""
        opener = "wait_for_command" if session else "get_observation"
        out = []
        prev = self.t0
        for seconds, p_in, p_out in self.pauses:
            inside = [m for m in self.marks if prev <= m[0] <= p_in]
            first = [t for t, w, e in inside if w == opener and e == "in"][-1]
            last = max(t for t, w, e in inside if e == "out")
            out.append((seconds, p_in, p_out, first, last, prev))
            prev = p_out
        return out

    def check_pauses(self, fps, session):
        """Each pause is the period less that step's own time (negative on an overrun)."""
        period = 1.0 / fps
        steps = self.steps(session)
        for seconds, p_in, p_out, first, last, prev in steps:
            # The loop's step time is at least from our first hook to our last
            # one, and at most from the previous pause's return to this one's entry.
            assert period - (p_in - prev) - self.EPS <= seconds <= period - (last - first) + self.EPS, \
                (seconds, p_in - prev, last - first)
        self.check_steps_follow_pauses(period, steps)
        return steps

    def check_steps_follow_pauses(self, period, steps):
        """Each step's timer starts as the previous pause ends, so that the
        steps fit the rate. The loop reads its clock for the pause after our
        last hook of the step returned, and asks for the period less the time
        since its step timer started: so the timer started no earlier than
        (last hook's return) - period + (pause asked). The time from the
        previous pause's end to that is time the loop spent outside its steps
        and pauses, which makes it run slower than the rate. A descheduled
        thread can add it to a few steps, never to most of them."""
        gaps = sorted(last - period + seconds - prev for seconds, p_in, p_out, first, last, prev in steps[1:])
        if gaps:
            assert gaps[len(gaps) // 2] < 0.1 * period, (period, ["%.5f" % g for g in gaps])

    def check_stamps(self, stamps, start_lo, start_hi):
        """Frame timestamps are the loop's clock at each capture, less the
        episode's start, which lies between start_lo and start_hi: each lies
        between the end of the step's poll and the capture's first call."""
        obs = [t for t, w, e in self.marks if w == "get_observation" and e == "in" and t > start_lo]
        assert len(obs) >= len(stamps)
        for stamp, o in zip(stamps, obs):
            polled = max(t for t, w, e in self.marks if w == "wait_for_command" and e == "out" and t < o)
            assert polled - start_hi - self.EPS <= stamp <= o - start_lo + self.EPS, (stamp, polled, o)

    def check_time_limit(self, fps, duration, session):
        """The loop stops at the first step that ends at or past the limit."""
        steps = self.check_pauses(fps, session)
        start_at_latest = steps[0][3]
        # Every step but the last ended before the limit on the loop's clock,
        # whose start is no later than our first hook ...
        for seconds, p_in, p_out, first, last, prev in steps[:-1]:
            assert p_out - start_at_latest < duration
        # ... and the last one at or past it (its start no earlier than ours).
        assert self.t_end - self.t0 >= duration
        # Each step lasts at least one period (a pause never ends early), so no
        # more steps fit than the limit allows.
        assert (len(steps) - 1) / fps < duration + self.EPS
        return steps


@pytest.fixture
def timeline(monkeypatch, capture):
    """The loop's pauses and hook calls on the test's clock: `pauses` lists the
    values handed to the robot library's pause."""
    import lerobot.utils.robot_utils as ru

    assert time.get_clock_info("monotonic").implementation == "clock_gettime(CLOCK_MONOTONIC)"
    tl = Timeline()
    real = ru.busy_wait

    def busy_wait(seconds):
        t_in = time.monotonic()
        real(seconds)
        tl.pauses.append((seconds, t_in, time.monotonic()))

    monkeypatch.setattr(ru, "busy_wait", busy_wait)
    return tl


@pytest.fixture
def pauses(timeline):
    """The values the loop hands to the robot library's pause."""
    class Seen:
        def __len__(self):
            return len(timeline.pauses)

        def __iter__(self):
            return iter(p[0] for p in timeline.pauses)

    return Seen()


def watch(tl, rig, session=None, slow=None):
    """Notes every hook of the rig (and session) on the timeline; `slow` is
    a time the robot-side action pipeline spends per step."""
    robot, teleop, (tap, rap, rop) = rig
    for obj, name in ((robot, "get_observation"), (robot, "send_action"), (teleop, "get_action")):
        setattr(obj, name, tl.wrap(getattr(obj, name), name))
    if session is not None:
        for name in ("wait_for_command", "update_frame", "log_frame", "reset_episode", "send_status",
                     "end_episode"):
            setattr(session, name, tl.wrap(getattr(session, name), name))

    def rap_slow(pair):
        if slow:
            time.sleep(slow)
        return rap(pair)

    return robot, teleop, (tl.wrap(tap, "tap"), tl.wrap(rap_slow, "rap"), tl.wrap(rop, "rop"))


def timed_run(capture, tl, rig, session=None, fps=200, duration=None, selected=(FRONT, WRIST), slow=None):
    robot, teleop, (tap, rap, rop) = watch(tl, rig, session, slow)
    tl.t0 = time.monotonic()
    try:
        return capture.teleop_loop(
            teleop=teleop, robot=robot, fps=fps, teleop_action_processor=tap, robot_action_processor=rap,
            robot_observation_processor=rop, selected_cameras=list(selected), duration=duration,
            session=session)
    finally:
        tl.t_end = time.monotonic()


def run(capture, rig, session=None, fps=200, duration=None, selected=(FRONT, WRIST)):
    robot, teleop, (tap, rap, rop) = rig
    return capture.teleop_loop(
        teleop=teleop, robot=robot, fps=fps, teleop_action_processor=tap, robot_action_processor=rap,
        robot_observation_processor=rop, selected_cameras=list(selected), duration=duration, session=session)


def test_without_session_runs_at_the_rate_until_the_time_limit(capture, rig, timeline, pauses):
    robot, teleop, _ = rig
    assert timed_run(capture, timeline, rig, session=None, fps=50, duration=0.3) == "duration"
    steps = timeline.check_time_limit(50, 0.3, session=False)
    assert robot.action_count == len(steps) == len(pauses) == teleop.action_count
    assert all(p <= 0.02 for p in pauses)


@pytest.mark.parametrize("fps,step_s", [(100, 0.004), (100, 0.015), (50, 0.0)],
                         ids=["part-of-period", "overrun", "idle"])
def test_each_pause_is_the_period_less_the_step(capture, rig, timeline, fps, step_s):
    """The pause makes each step last one period: period less the step's own
    time, negative when the step overran (the robot library returns at once)."""
    session = ScriptedSession({6: "end"})
    assert timed_run(capture, timeline, rig, session, fps=fps, slow=step_s) == "end"
    steps = timeline.check_pauses(fps, session=True)
    assert len(steps) == 6
    if step_s > 1.0 / fps:
        assert all(s[0] < 1.0 / fps - step_s for s in steps)  # negative, by the overrun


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


def test_dropped_commands_leave_a_debug_line(capture, rig, caplog, pauses):
    # The page's text is shown escaped, as Python's repr shows it.
    caplog.set_level(logging.DEBUG)
    session = ScriptedSession({1: "start", 2: "bogus\x1b[2J", 3: "end"})
    assert run(capture, rig, session) == "end"
    assert [m for m in caplog.messages if m.startswith("Command ")] == [
        "Command 'start' ignored while recording", "Command 'bogus\\x1b[2J' ignored while recording"]


def test_each_step_feeds_the_tracks_then_logs_by_reference(capture, rig, timeline):
    robot, _, _ = rig
    session = ScriptedSession({4: "end"})
    timed_run(capture, timeline, rig, session, selected=[WRIST, "observation.images.cam_unknown"])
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
    assert stamps == sorted(stamps) and 0 <= stamps[0]
    # The episode clock starts with the loop: between the call and the first poll.
    timeline.check_stamps(stamps, timeline.t0, timeline.first("wait_for_command", timeline.t0))


def test_empty_selection_feeds_no_track(capture, rig):
    session = ScriptedSession({3: "end"})
    run(capture, rig, session, selected=[])
    assert session.of("update_frame") == []
    assert [list(f) for f, _, _ in session.logged()] == [["state", "timestamp"]] * 3


def test_retry_restarts_the_episode_clock(capture, rig, caplog, timeline, pauses):
    caplog.set_level(logging.INFO)
    session = ScriptedSession({20: "retry_episode", 23: "end_episode"})
    assert timed_run(capture, timeline, rig, session, fps=100) == "end_episode"
    assert len(pauses) == rig[0].action_count == 22  # the retry step sends nothing and does not pause
    timeline.check_pauses(100, session=True)
    kinds = [e[0] for e in session.events if e[0] != "poll"]
    i = kinds.index("reset_episode")
    assert kinds[i:i + 2] == ["reset_episode", "send_status"]
    assert session.of("send_status") == [("send_status", "recording", {"retried": True})]
    logged = session.logged()
    assert len(logged) == 20 + 2 + 1  # no frame in the retry step; the end frame last
    stamps = [f["timestamp"] for f, _, _ in logged]
    assert stamps[19] >= 0.19 - Timeline.EPS  # 19 whole steps of at least 1/100 s before it
    # Before the retry the episode clock runs from the loop's start ...
    timeline.check_stamps(stamps[:20], timeline.t0, timeline.first("wait_for_command", timeline.t0))
    # ... and restarts once the page has been told: between the status call's
    # return and the next poll.
    told = max(t for t, w, e in timeline.marks if w == "send_status" and e == "out")
    timeline.check_stamps(stamps[20:], told, timeline.first("wait_for_command", told))
    assert stamps[20] < stamps[19] and stamps[20] < stamps[21] < stamps[22]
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


@pytest.mark.parametrize("duration", [0, 0.1], ids=["zero", "tenth"])
def test_time_limit_with_session(capture, rig, timeline, duration):
    session = ScriptedSession()
    assert timed_run(capture, timeline, rig, session, fps=100, duration=duration) == "duration"
    logged = session.logged()
    flags = [flag for _, _, flag in logged]
    assert flags[-1] is True and flags.count(True) == 1
    n = len(flags) - 1
    steps = timeline.check_time_limit(100, duration, session=True)
    assert len(steps) == n
    if duration == 0:
        assert n == 1
    assert logged[-1][0]["timestamp"] >= duration
    timeline.check_stamps([f["timestamp"] for f, _, _ in logged], timeline.t0,
                          timeline.first("wait_for_command", timeline.t0))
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
        send = r.send_action

        def send_action(action):
            out = send(action)
            if r.action_count == 1:
                print("acting", flush=True)
            return out

        r.send_action = send_action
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
        assert proc.stdout.readline().strip() == "acting"  # the loop runs: Ctrl-C now
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
    assert out.strip() == "interrupted True", err


class _BuiltinRig:
    """A robot, a leader and the three pipelines made of built-in callables
    only: no Python code runs inside the loop's step, so no signal handler
    runs there unless the loop itself looks for signals."""

    def __init__(self):
        import functools
        import operator
        self.sent = []
        state = {"shoulder_pan.pos": 0.0, "gripper.pos": 1.0}
        self.robot = types.SimpleNamespace(get_observation=functools.partial(dict, state),
                                           send_action=self.sent.append)
        self.teleop = types.SimpleNamespace(get_action=functools.partial(dict, state))
        # (action, observation) -> action; observation -> a copy of it
        self.tap = self.rap = operator.itemgetter(0)
        self.rop = dict


def test_loop_looks_for_ctrl_c_every_step(capture, monkeypatch):
    """Signal handlers run at the next step (at 30 steps/s, well within the
    100 ms rule), a handler that returns lets the loop go on, and the
    KeyboardInterrupt one raises ends it. The pause is a plain sleep and the
    signals are kept off this thread while the loop runs, so that neither the
    hooks nor an interrupted sleep run the handlers in the loop's place."""
    import lerobot.utils.robot_utils as ru
    from conftest import assert_wakes_in_time, reference_wake_delays, wake_delays

    rig = _BuiltinRig()
    monkeypatch.setattr(ru, "busy_wait", time.sleep)
    masked = {signal.SIGUSR1, signal.SIGINT}

    def loop():
        signal.pthread_sigmask(signal.SIG_BLOCK, masked)
        try:
            # The time limit only ends a loop that never sees the signals.
            capture.teleop_loop(rig.teleop, rig.robot, 30, rig.tap, rig.rap, rig.rop, [], 15.0, None)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, masked)

    reference = reference_wake_delays()
    delays, interrupted = wake_delays(loop)
    assert_wakes_in_time(delays, interrupted, reference=reference)
    assert len(rig.sent) >= len(delays)
