r"""Benchmark of the teleoperation loop.

Runs korvane.capture.teleop_loop with the simulated robot library (sim/) at a
fixed rate with N cameras for a fixed time, and reports:
  - the achieved rate,
  - the step period (p50, p99, max) and its distance from 1/fps,
  - the time per step spent in our code: everything but the robot library's
    calls (observation, action, pipelines, send) and its busy wait; with a
    session, split per session call, and without the command poll's own
    1 ms wait, with the goals (p99 below 1 ms; log_frame p99 below 0.2 ms);
  - with the live session, what reached the peers: the frames logged, the
    uploads the Flight server finished, and the frames the page decoded per
    track (a fast loop that drops its uploads or video would show here).
The stand-in's cameras deliver camera-like images (shaded background, hard
edges, fine texture, changing sensor noise), so the background encoding (JPEG
for uploads, VP8 for the live tracks) works as hard as on real images.

Session kinds:
  live   a real OrvexSession connected to headless Chromium through the test
         signalling service, uploading to the Node Flight server (tests/peers);
         the peers and their Python drivers run in a process of their own
         (bench/live_peers.py), so that none of their threads shares our GIL;
  null   an object with the session's methods that does nothing (the loop's
         own cost, without the session's);
  none   no session at all.

Usage:
  scripts/in-netns.sh env PYTHONPATH=build/stage/py311 /usr/bin/python3 \
      bench/teleop_bench.py [--seconds 10] [--session live|null|none]
(the live session runs Chromium and the test peers, and needs the private network
namespace of scripts/in-netns.sh, as the tests do).
"""
import argparse
import contextlib
import functools
import json
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "sim"))

from live_session import percentile  # noqa: E402  (bench/live_session.py)


class Timer:
    """Accumulates the time spent in wrapped calls since the last take()."""

    def __init__(self):
        self.spent = 0.0

    def take(self):
        spent, self.spent = self.spent, 0.0
        return spent


def timed(fn, timer):
    clock = time.perf_counter

    def call(*args, **kwargs):
        t0 = clock()
        try:
            return fn(*args, **kwargs)
        finally:
            timer.spent += clock() - t0

    return call


class TimedDevice:
    """A robot or teleoperator whose calls are timed as robot-library time."""

    def __init__(self, target, timer, methods):
        self._target = target
        for name in methods:
            setattr(self, name, timed(getattr(target, name), timer))

    def __getattr__(self, name):
        return getattr(self._target, name)


class TimedSession:
    """Times the session's calls per kind, to break our time down."""

    KINDS = ("wait_for_command", "update_frame", "log_frame", "end_episode", "reset_episode", "send_status")

    def __init__(self, target):
        self._target = target
        self.timers = {k: Timer() for k in self.KINDS}
        self.logged = 0
        for name in self.KINDS:
            setattr(self, name, timed(getattr(target, name), self.timers[name]))
        log_frame = target.log_frame

        def counted(*args, **kwargs):
            self.logged += 1
            return log_frame(*args, **kwargs)

        self.log_frame = timed(counted, self.timers["log_frame"])

    @property
    def is_connected(self):
        return self._target.is_connected


class NullSession:
    def wait_for_command(self, timeout=1.0, blocking=True):
        return None

    is_connected = True

    def update_frame(self, camera_key, frame):
        pass

    def log_frame(self, observation, action, episode_end=False):
        pass

    def end_episode(self):
        return True

    def reset_episode(self):
        return True

    def send_status(self, status, data=None):
        pass


def involuntary_switches():
    """The calling thread's involuntary context switches so far (Linux)."""
    try:
        with open("/proc/thread-self/status") as f:
            for line in f:
                if line.startswith("nonvoluntary_ctxt_switches:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


# nan for no values, so that the figures stay numbers
pct = functools.partial(percentile, empty=float("nan"))


def make_rig(n_cameras, width, height, fps):
    from lerobot.cameras.opencv.configuration_opencv import OpenCVCameraConfig
    from lerobot.processor import make_default_processors
    from lerobot.robots import RobotConfig, make_robot_from_config
    from lerobot.teleoperators import TeleoperatorConfig, make_teleoperator_from_config
    import lerobot.robots.so101_follower  # noqa: F401
    import lerobot.teleoperators.so101_leader  # noqa: F401

    names = ["front"] if n_cameras == 1 else ["cam_%d" % i for i in range(n_cameras)]
    cams = {n: OpenCVCameraConfig(index_or_path=i, width=width, height=height, fps=fps) for i, n in enumerate(names)}
    robot = make_robot_from_config(RobotConfig.get_choice_class("so101_follower")(port="/dev/bench-f", cameras=cams))
    teleop = make_teleoperator_from_config(TeleoperatorConfig.get_choice_class("so101_leader")(port="/dev/bench-l"))
    teleop.connect()
    robot.connect()
    keys = ["observation.images.cam_" + n for n in names]
    return robot, teleop, make_default_processors(), keys


def run(args, session_factory=None):
    import korvane.capture as capture
    import lerobot.utils.robot_utils as robot_utils

    robot, teleop, (tap, rap, rop), keys = make_rig(args.cameras, args.width, args.height, args.fps)
    lib = Timer()
    wait = Timer()
    step_ends = []
    ours = []
    library = []
    overshoot = []
    session_parts = []
    real_busy_wait = robot_utils.busy_wait
    session = None
    timed_session = None

    def busy_wait(seconds):
        t0 = time.perf_counter()
        real_busy_wait(seconds)
        t1 = time.perf_counter()
        wait.spent += t1 - t0
        if step_ends:
            # Our share of this step: its whole length less the library's calls and the pause.
            lib_s = lib.take()
            ours.append((t1 - step_ends[-1]) - lib_s - wait.take())
            library.append(lib_s)
            overshoot.append((t1 - t0) - max(seconds, 0.0))
            if timed_session is not None:
                session_parts.append({k: t.take() for k, t in timed_session.timers.items()})
        else:
            lib.take()
            wait.take()
            if timed_session is not None:
                for t in timed_session.timers.values():
                    t.take()
        step_ends.append(t1)

    robot_utils.busy_wait = busy_wait
    r = TimedDevice(robot, lib, ("get_observation", "send_action"))
    t = TimedDevice(teleop, lib, ("get_action",))
    tap_t, rap_t, rop_t = timed(tap, lib), timed(rap, lib), timed(rop, lib)
    cleanup = None
    delivered = None
    if session_factory is not None:
        session, cleanup = session_factory(keys)
        timed_session = TimedSession(session)
    try:
        switches_before = involuntary_switches()
        t0 = time.perf_counter()
        reason = capture.teleop_loop(
            teleop=t, robot=r, fps=args.fps, teleop_action_processor=tap_t, robot_action_processor=rap_t,
            robot_observation_processor=rop_t, selected_cameras=keys, duration=args.seconds,
            session=timed_session)
        elapsed = time.perf_counter() - t0
        switches = involuntary_switches() - switches_before
    finally:
        robot_utils.busy_wait = real_busy_wait
        if cleanup is not None:
            delivered = cleanup()
    robot.disconnect()
    teleop.disconnect()

    periods = [b - a for a, b in zip(step_ends, step_ends[1:])]
    target = 1.0 / args.fps
    result = {
        "session": args.session,
        "reason": reason,
        "fps_target": args.fps,
        "cameras": "%dx%dx%d" % (args.cameras, args.width, args.height),
        "steps": len(step_ends),
        "rate_hz": len(step_ends) / elapsed,
        "period_ms": {"target": target * 1e3, "p50": pct(periods, 50) * 1e3, "p99": pct(periods, 99) * 1e3,
                      "max": max(periods) * 1e3},
        "p99_off_target_ms": (pct(periods, 99) - target) * 1e3,
        "ours_ms": {"mean": statistics.fmean(ours) * 1e3, "p50": pct(ours, 50) * 1e3, "p99": pct(ours, 99) * 1e3},
        "library_calls_ms": {"p50": pct(library, 50) * 1e3, "p99": pct(library, 99) * 1e3, "max": max(library) * 1e3},
        # Times the system took the processor from the loop's thread: on a
        # machine short of processors, what the p99 figures are made of.
        "loop_thread_preempted": switches,
        "pause_overshoot_ms": {"p50": pct(overshoot, 50) * 1e3, "p99": pct(overshoot, 99) * 1e3,
                               "max": max(overshoot) * 1e3},
    }
    if timed_session is not None:
        result["frames_logged"] = timed_session.logged
    if delivered:
        result.update(delivered)
        if "uploads_delivered" in delivered:
            result["uploads_delivered_share"] = delivered["uploads_delivered"] / max(1, result["frames_logged"])
        if "page_frames_decoded_in_run" in delivered:
            result["page_decoded_fps_per_track"] = [n / elapsed for n in delivered["page_frames_decoded_in_run"]]
    if session_parts:
        poll = [p["wait_for_command"] for p in session_parts]
        result["session_ms"] = {
            k: {"mean": statistics.fmean(p[k] for p in session_parts) * 1e3,
                "p50": pct([p[k] for p in session_parts], 50) * 1e3,
                "p99": pct([p[k] for p in session_parts], 99) * 1e3,
                "max": max(p[k] for p in session_parts) * 1e3}
            for k in ("wait_for_command", "update_frame", "log_frame")}
        # The loop's own code: ours less every session call.
        own = [o - sum(p.values()) for o, p in zip(ours, session_parts)]
        result["loop_without_session_calls_ms"] = {"mean": statistics.fmean(own) * 1e3, "p50": pct(own, 50) * 1e3,
                                                   "p99": pct(own, 99) * 1e3}
        # The poll's 1 ms time-out is a wait the loop asks for, not work.
        rest = [o - min(p, 0.001) for o, p in zip(ours, poll)]
        result["ours_without_poll_timeout_ms"] = {"mean": statistics.fmean(rest) * 1e3, "p50": pct(rest, 50) * 1e3,
                                                  "p99": pct(rest, 99) * 1e3}
        result["goals"] = {
            "ours_without_poll_timeout_p99_ms": goal(result["ours_without_poll_timeout_ms"]["p99"], 1.0),
            "log_frame_p99_ms": goal(result["session_ms"]["log_frame"]["p99"], 0.2),
        }
    return result


def goal(value, limit):
    return {"value": value, "below": limit, "met": value < limit}


def null_session(keys):
    return NullSession(), None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--cameras", type=int, default=3)
    ap.add_argument("--width", type=int, default=640)
    ap.add_argument("--height", type=int, default=480)
    ap.add_argument("--session", choices=("live", "null", "none"), default="live")
    args = ap.parse_args()
    factory = {"null": null_session, "none": None}.get(args.session)
    if args.session == "live":
        from live_session import live_session  # noqa: E402  (bench/live_session.py)

        factory = lambda keys: live_session(keys, args.fps)
    # The upload client prints its episode lines on stdout: keep stdout for the figures.
    with contextlib.redirect_stdout(sys.stderr):
        result = run(args, factory)
    print(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
