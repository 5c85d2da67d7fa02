"""Upload fault benchmark: what a recording server that restarts or stalls
costs the upload, with the Node Flight server of tests/peers as the server and
frames logged at 30 frames per second.

  restart  the server is killed and listens again on its port 2 s later; counts
           the frames lost while it was down and those lost after it was back,
           and the time from its listening again to the first frame delivered.
  stall    the server stops reading (SIGSTOP) for --stall seconds under three
           640x480 cameras; samples the process's memory before, during and
           after the stall, counts the frames dropped, and checks that every
           frame logged after the stall ended (and the backlog drained) arrives.

    PYTHONPATH=build/stage/py311 scripts/in-netns.sh python3 bench/upload_faults.py [restart|stall|both]

Long by design (the stall lasts 40 s by default): kept out of the test suite."""
import argparse
import os
import signal
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from flight_peer import FlightPeer, Lines, rss_mib, values  # noqa: E402
from upload_bench import camera_images  # noqa: E402

FPS = 30.0


def log_at_rate(client, make_obs, seconds, events=(), on_frame=None):
    """Logs frames at FPS for `seconds`; events: (at seconds, callable) run in
    between. Returns [(log time, timestamp)] and the longest log_robot_data call."""
    start = time.monotonic()
    events = sorted(events, key=lambda e: e[0])
    logged = []
    slowest = 0.0
    i = 0
    while True:
        due = start + i / FPS
        now = time.monotonic()
        if due - start >= seconds:
            break
        while events and now - start >= events[0][0]:
            events.pop(0)[1]()
            now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        ts = float(i)
        t0 = time.monotonic()
        client.log_robot_data(make_obs(i, ts), [0.0] * 6)
        slowest = max(slowest, time.monotonic() - t0)
        logged.append((t0, ts))
        if on_frame:
            on_frame(i)
        i += 1
    return logged, slowest


def restart(args):
    from korvane.grpc_client import OrvexGrpcClient

    image = np.zeros((48, 64, 3), np.uint8)
    state = np.zeros(6, np.float32)
    peer = FlightPeer()
    port = peer.port
    client = OrvexGrpcClient(peer.location, user_id="bench")
    box = {"peer": peer, "killed": None, "listening": None}

    def kill():
        box["peer"].kill()
        box["killed"] = time.monotonic()

    def start_again():
        box["peer_old"] = box["peer"]
        box["peer"] = FlightPeer(port=port)
        box["listening"] = time.monotonic()

    with Lines() as out:
        logged, _ = log_at_rate(
            client, lambda i, ts: {"observation.images.front": image, "state": state, "timestamp": ts},
            args.restart_seconds, events=[(3.0, kill), (3.0 + args.down, start_again)])
        client.shutdown()
    got = {values(p)["timestamp"] for p in box["peer_old"].puts} | {values(p)["timestamp"] for p in box["peer"].puts}
    box["peer"].close()
    killed, listening = box["killed"], box["listening"]
    lost_down = [ts for t, ts in logged if killed <= t < listening and ts not in got]
    lost_after = [ts for t, ts in logged if t >= listening and ts not in got]
    first_back = min((t for t, ts in logged if t >= listening and ts in got), default=None)
    print("restart: %d frames at %.0f fps; server down %.1f s" % (len(logged), FPS, listening - killed))
    print("  lost while down:           %d" % len(lost_down))
    print("  lost after it was back:    %d (%.1f s of frames)" % (len(lost_after), len(lost_after) / FPS))
    print("  first frame delivered:     %s after it listened again" % (
        "%.2f s" % (first_back - listening) if first_back else "never"))
    print("  failure lines:             %d" % len(out.starting("Flight error: ")))
    if lost_after:
        at = {ts: t for t, ts in logged}
        print("  lost after, logged at:     %s s after it listened" % " ".join(
            "%.2f" % (at[ts] - listening) for ts in lost_after))


def stall(args):
    from korvane.grpc_client import OrvexGrpcClient

    images = camera_images()
    state = np.zeros(6, np.float32)
    peer = FlightPeer()
    peer.set(discard=True)
    client = OrvexGrpcClient(peer.location, user_id="bench")
    samples = []
    marks = {}

    def make_obs(i, ts):
        # A camera hands over new arrays every frame.
        obs = {"observation.images.cam%d" % k: img.copy() for k, img in enumerate(images)}
        obs.update(state=state, timestamp=ts)
        return obs

    def sample(i):
        if i % 15 == 0:
            samples.append((time.monotonic(), rss_mib()))

    def stop():
        marks["stop"] = time.monotonic()
        peer.signal(signal.SIGSTOP)

    def cont():
        peer.signal(signal.SIGCONT)
        marks["cont"] = time.monotonic()

    with Lines() as out:
        log_at_rate(client, make_obs, 2.0)
        client.wait_pending(30)
        base_puts = peer.stats()["puts"]
        before = rss_mib()
        logged, slowest = log_at_rate(client, make_obs, 5.0 + args.stall + 20.0, on_frame=sample,
                                      events=[(5.0, stop), (5.0 + args.stall, cont)])
        client.shutdown()
        end_rss = rss_mib()
    puts = peer.stats()["puts"] - base_puts
    peer.close()
    stop_t, cont_t = marks["stop"], marks["cont"]
    during = [m for t, m in samples if stop_t <= t <= cont_t]
    after = [m for t, m in samples if t > cont_t]
    dropped = out.starting("Error sending data: ")
    failed = out.starting("Flight error: ")
    print("stall: 3 x 640x480 cameras at %.0f fps, server stopped for %.0f s" % (FPS, args.stall))
    print("  memory before:             %.0f MiB" % before)
    print("  memory at the stall's end: %.0f MiB (peak %.0f MiB, growth %.1f MiB/s)" % (
        during[-1] if during else 0, max(during, default=0),
        ((during[-1] - during[0]) / (args.stall) if len(during) > 1 else 0)))
    print("  memory 20 s after:         %.0f MiB (%.0f MiB at the end)" % (after[-1] if after else 0, end_rss))
    print("  frames logged:             %d, delivered %d, dropped with a line %d, failed %d" % (
        len(logged), puts, len(dropped), len(failed)))
    print("  slowest log_robot_data:    %.1f ms" % (1000 * slowest))
    if dropped:
        print("  a drop line:               %s" % dropped[0][1])
        print("  last drop:                 %.1f s after the stall ended" % (dropped[-1][0] - cont_t))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", nargs="?", default="both", choices=["restart", "stall", "both"])
    parser.add_argument("--down", type=float, default=2.0, help="seconds the server is down")
    parser.add_argument("--restart-seconds", type=float, default=15.0)
    parser.add_argument("--stall", type=float, default=40.0, help="seconds the server is stopped")
    args = parser.parse_args()
    os.system("uptime")
    if args.what in ("restart", "both"):
        restart(args)
    if args.what in ("stall", "both"):
        stall(args)


if __name__ == "__main__":
    sys.exit(main())
