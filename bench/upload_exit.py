"""Upload exit benchmark: what the end of a process costs while uploads are
under way, each measure against a reference taken in the same run, with the
Node Flight server of tests/peers as the server.

  fork   children forked (multiprocessing "fork": Process, ProcessPoolExecutor,
         Pool) while an upload is in flight (the server answers after 3 s):
         the time until they have ended, against the same program without
         korvane imported.
  child  after the parent uploaded, a forked child (Process,
         ProcessPoolExecutor, Pool) makes a client of its own and uploads, or
         makes a session, or calls the episode end and reset on the client it
         inherited, while the parent logs 200 frames: how long the child took
         (60 s at most) and what it got, the parent's frames that arrived and
         its error lines.
  stall  the server stops answering (SIGSTOP) with --frames frames waiting,
         and the program ends: the time from its last statement to its end,
         against the upload deadline (30 s), and the lines of the lost frames.
  daemon --exit-frames frames wait at exit on a server that takes --delay-ms
         per frame, while a daemon thread logs 20 frames a second through the
         exit: the time from the last statement to the end, the notices, and
         the frames that arrived or were reported lost.
  nondaemon  a non-daemon thread logs --nd-frames frames once the main
         thread has ended, on a server taking 1 s a frame: the time from the
         last statement to the end, the frames that arrived or were reported
         lost.
  close  a session's close(export=True) with 20 frames on a server taking
         0.5 s a frame, on each road (blocking; blocking on a thread Python
         joins at exit; awaited under asyncio.run; awaited under
         loop.run_until_complete), with no Ctrl-C, one (2 s into the close),
         and two (the second once the exit says what it waits for): the frames
         that arrived, the lines of those left, whether the dataset export was
         requested and whether a line said it was skipped, and the time from
         the close to the end.

    PYTHONPATH=build/stage/py311 scripts/in-netns.sh /usr/bin/python3 bench/upload_exit.py \
        [fork|child|stall|daemon|nondaemon|close|all]

The programs are those of tests/py/test_grpc_client_exit.py, test_exit_budget.py and test_session_close.py."""
import argparse
import os
import signal
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "py"), os.path.join(ROOT, "tests", "peers")]

from conftest import Child, python_env  # noqa: E402
from fakes_http import FakeHttp  # noqa: E402
from flight_peer import FlightPeer, values  # noqa: E402
from test_exit_budget import NON_DAEMON, frames_of  # noqa: E402
from test_grpc_client_exit import CHILD_UPLOADS, FORKING, STALLED  # noqa: E402
from test_session_close import AWAITED_CLOSE  # noqa: E402

DEADLINE_S = 30.0
# FORKING without korvane: no client, no upload.
WITHOUT_KORVANE = (FORKING.replace("from korvane import OrvexGrpcClient", "")
                   .replace("c = OrvexGrpcClient(user_id=sys.argv[1])", "")
                   .replace('c.log_robot_data({"timestamp": 1.0, "state": np.zeros(2)}, [])', ""))


def children_time(code, env, how, runs):
    """The best of `runs` times the program reports for its children."""
    best = None
    for _ in range(runs):
        child = Child(code, env, [how])
        try:
            child.wait_line("children ended after", timeout=60)
            took = float(child.starting("children ended after")[0].split()[3])
        except AssertionError:
            took = float("inf")  # still not ended after 60 s
        finally:
            child.kill()
        best = took if best is None else min(best, took)
    return best


def fork(args):
    peer = FlightPeer()
    try:
        peer.set(delay_ms=3000)
        env = python_env({"ORVEX_GRPC_SERVER": peer.location})
        print("fork: children forked with an upload in flight, best of %d (s)" % args.runs)
        for how in ["process", "process-pool-executor", "pool"]:
            with_korvane = children_time(FORKING, env, how, args.runs)
            reference = children_time(WITHOUT_KORVANE, python_env(), how, args.runs)
            print("  %-22s %7.3f   without korvane %6.3f   ratio %.2f" % (
                how, with_korvane, reference, with_korvane / reference))
    finally:
        peer.close()


def child(args):
    peer = FlightPeer()
    http = FakeHttp()
    try:
        env = python_env({"ORVEX_GRPC_SERVER": peer.location})
        print("child: a forked child uploads on its own while the parent logs 200 frames")
        print("  %-22s %-14s %8s  %-40s %s" % ("fork", "child does", "child s", "child got", "parent frames, errors"))
        for how, what in [("process", "client"), ("process-pool-executor", "client"), ("pool", "client"),
                          ("process", "session"), ("process", "inherited-client-episode-calls"),
                          ("process", "inherited-client-frame"), ("pool", "inherited-session-frame")]:
            peer.reset()
            http.requests.clear()
            run = Child(CHILD_UPLOADS, env, [how, what, http.url])
            try:
                try:
                    run.wait_line("child after", timeout=60)
                    line = run.starting("child after")[0]
                    took, got = line.split()[2], line.split(": ", 1)[1]
                except AssertionError:
                    took, got = "inf", "(still running after 60 s)"
                try:
                    run.end(60)
                except AssertionError:
                    pass
            finally:
                run.kill()
            parent = [values(p) for p in peer.puts if values(p)["user_id"] == "parent"]
            errors = len(run.starting("Flight error") + run.starting("Error sending data"))
            posted = len(http.requests)
            print("  %-22s %-14s %8s  %-40s %d of 201, %d error lines%s" % (
                how, what[:14], took, got[:40], len(parent), errors,
                ", %d episode calls posted" % posted if posted else ""))
    finally:
        http.close()
        peer.close()


DAEMON = """
    import logging, sys, threading, time
    import numpy as np
    from korvane import OrvexGrpcClient

    logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(levelname)s %(message)s")
    c = OrvexGrpcClient(user_id="daemon")

    def keeps_recording():
        i = 100000
        while True:
            c.log_robot_data({"timestamp": float(i), "state": np.zeros(2)}, [])
            i += 1
            time.sleep(0.05)

    for i in range(int(sys.argv[1])):
        c.log_robot_data({"timestamp": float(i), "state": np.zeros(2)}, [])
    threading.Thread(target=keeps_recording, daemon=True).start()
    print("last statement", flush=True)
"""


def daemon(args):
    peer = FlightPeer()
    try:
        peer.set(delay_ms=args.delay_ms)
        run = Child(DAEMON, python_env({"ORVEX_GRPC_SERVER": peer.location}), [str(args.exit_frames)])
        try:
            last = run.wait_line("last statement")
            ended = run.end(600)
        finally:
            run.kill()
        time.sleep(args.delay_ms / 1000 + 0.5)
        peer.stats()
        arrived = len(peer.puts)
    finally:
        peer.close()
    lost = run.starting("Flight error: ") + run.starting("Error sending data: ")
    print("daemon: %d frames waiting at exit, %d ms a frame, a daemon thread logging 20 a second through it" % (
        args.exit_frames, args.delay_ms))
    print("  exit took:      %.1f s after the last statement" % (ended - last))
    print("  notices:        %d" % len(run.starting("WARNING waiting for ")))
    print("  frames:         %d arrived, %d reported lost" % (arrived, len(lost)))


def stall(args):
    peer = FlightPeer()
    try:
        code = STALLED.replace("range(60)", "range(%d)" % args.frames).replace("i == 59", "i == %d" % (args.frames - 1))
        child = Child(code, python_env({"ORVEX_GRPC_SERVER": peer.location}), ["exit", "http://127.0.0.1:9"])
        try:
            child.wait_line("connected")
            peer.signal(signal.SIGSTOP)
            child.tell("go")
            logged = child.wait_line("logged")
            ended = child.end(args.frames * DEADLINE_S + 60)
        finally:
            child.kill()
            peer.signal(signal.SIGCONT)
    finally:
        peer.close()
    lost = child.starting("Flight error: ") + child.starting("Error sending data: ")
    print("stall: %d frames waiting on a stopped server at exit" % args.frames)
    print("  exit took:       %.1f s after the last statement (%.2f deadlines)" % (
        ended - logged, (ended - logged) / DEADLINE_S))
    print("  lines of lost frames: %d of %d" % (len(lost), args.frames))


def nondaemon(args):
    peer = FlightPeer()
    try:
        peer.set(delay_ms=1000)
        run = Child(NON_DAEMON, python_env({"ORVEX_GRPC_SERVER": peer.location}), [str(args.nd_frames), "deadline"])
        try:
            last = run.wait_line("last statement")
            ended = run.end(args.nd_frames * 2 + 60)
        finally:
            run.kill()
        time.sleep(1.5)
        peer.stats()
        arrived = frames_of(peer, "non-daemon-deadline")
    finally:
        peer.close()
    lost = run.starting("Flight error: ") + run.starting("Error sending data: ")
    print("nondaemon: a non-daemon thread logs %d frames after the main thread, 1 s a frame" % args.nd_frames)
    print("  exit took:      %.1f s after the last statement" % (ended - last))
    print("  frames:         %d arrived, %d lines of lost frames" % (len(arrived), len(lost)))


CLOSE_ROADS = [("blocking", 0), ("blocking", 1), ("thread", 0), ("thread", 1), ("asyncio.run", 0),
               ("asyncio.run", 1), ("asyncio.run", 2), ("run_until_complete", 1), ("run_until_complete", 2)]


def close(args):
    peer = FlightPeer()
    http = FakeHttp()
    try:
        env = python_env({"ORVEX_GRPC_SERVER": peer.location})
        print("close: close(export=True), 20 frames at 0.5 s each")
        print("  %-20s %6s  %8s %6s %8s %8s %8s" % ("road", "Ctrl-C", "arrived", "left", "export", "skip said",
                                                     "end s"))
        for road, ctrl_c in CLOSE_ROADS:
            peer.reset()
            peer.set(delay_ms=500)
            http.requests.clear()
            run = Child(AWAITED_CLOSE, env, [http.url, road])
            try:
                closing = run.wait_line("closing")
                if ctrl_c:
                    time.sleep(2)
                    run.proc.send_signal(signal.SIGINT)
                if ctrl_c == 2:
                    run.wait_line("waiting for ", timeout=20)
                    run.proc.send_signal(signal.SIGINT)
                ended = run.end(120)
            finally:
                run.kill()
            time.sleep(1)
            peer.stats()
            arrived = frames_of(peer, "awaited")
            left = [line for line in run.lines if line.startswith("Error sending data: not sent: left behind")]
            exports = [r for r in http.requests if r["path"] == "/sessions/end"]
            said = [line for line in run.lines if "without export" in line]
            print("  %-20s %6d  %5d/20 %6d %8s %8d %8.1f" % (road, ctrl_c, len(arrived), len(left),
                                                             "posted" if exports else "no", len(said),
                                                             ended - closing))
    finally:
        http.close()
        peer.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", nargs="?", default="all", choices=["fork", "child", "stall", "daemon", "nondaemon", "close", "all"])
    parser.add_argument("--runs", type=int, default=3, help="runs of each fork case")
    parser.add_argument("--frames", type=int, default=60, help="frames waiting when the server stops")
    parser.add_argument("--exit-frames", type=int, default=50, help="frames waiting at exit (daemon)")
    parser.add_argument("--delay-ms", type=int, default=300, help="the server's time per frame (daemon)")
    parser.add_argument("--nd-frames", type=int, default=36, help="frames of the non-daemon thread (nondaemon)")
    args = parser.parse_args()
    os.system("uptime")
    for what, run in [("fork", fork), ("child", child), ("stall", stall), ("daemon", daemon),
                      ("nondaemon", nondaemon), ("close", close)]:
        if args.what in (what, "all"):
            run(args)


if __name__ == "__main__":
    sys.exit(main())
