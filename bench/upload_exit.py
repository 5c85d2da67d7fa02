"""Upload exit benchmark: what the end of a process costs while uploads are
under way, each measure against a reference taken in the same run, with the
Node Flight server of tests/peers as the server.

  fork   children forked (multiprocessing "fork": Process, ProcessPoolExecutor,
         Pool) while an upload is in flight (the server answers after 3 s):
         the time until they have ended, against the same program without
         korvane imported.
  stall  the server stops answering (SIGSTOP) with --frames frames waiting,
         and the program ends: the time from its last statement to its end,
         against the upload deadline (30 s), and the lines of the lost frames.

    PYTHONPATH=build/stage/py311 scripts/in-netns.sh /usr/bin/python3 bench/upload_exit.py [fork|stall|both]

The programs are those of tests/py/test_grpc_client_exit.py."""
import argparse
import os
import signal
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "py"), os.path.join(ROOT, "tests", "peers")]

from conftest import Child, python_env  # noqa: E402
from flight_peer import FlightPeer  # noqa: E402
from test_grpc_client_exit import FORKING, STALLED  # noqa: E402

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", nargs="?", default="both", choices=["fork", "stall", "both"])
    parser.add_argument("--runs", type=int, default=3, help="runs of each fork case")
    parser.add_argument("--frames", type=int, default=60, help="frames waiting when the server stops")
    args = parser.parse_args()
    os.system("uptime")
    if args.what in ("fork", "both"):
        fork(args)
    if args.what in ("stall", "both"):
        stall(args)


if __name__ == "__main__":
    sys.exit(main())
