r"""Soak of serve mode: what each operator session leaves behind in the process.

Serve mode (korvane.serve_runtime.run_hosted_serve: one login, then operator
sessions one after another) runs in this process on the simulated arms (sim/)
with two 30 fps cameras, against the stand-in hosted service, the Node Flight
server (counting only) and headless Chromium as the operator, all three in a
helper process (live_peers.py). Each session: the page connects and shows
both live tracks, starts an episode, records about a second, and then ends
the session with "end" (odd sessions, sent while recording) or ends the
episode and closes the page (even sessions: serve mode notices the page gone).

After each session (when serve mode logs that it ended) this process's
threads, open descriptors (sockets among them, and of those the TCP sockets
that listen), and resident memory are printed; at the end a table at sessions
0 (before the first), 1, 5, 10, 20, ..., N, the growth against session 5 (the
first sessions are the reference), the kinds of descriptors and thread names
that grew, and whether every frame serve mode recorded ("Episode ... ended
with N frames") reached the Flight server.

--timeouts N makes N sessions whose connect times out instead (no page
answers the offer), with the counts after each.

--cycles N measures the peer connection alone instead: in this process,
WebRTCStreamer.create_peer_connection([two tracks]) then close(), N times,
with the same counts after each cycle (reference: the end of the first).

--heap adds, to each row, this process's processor time so far, the
allocator's arenas (what they hold from the system and what is free in them)
and its resident memory by kind of mapping: where memory that grows lives.

--ulimit-n sets this process's soft limit of open descriptors (the helper
process keeps its own).

It is a benchmark: nothing gates on its figures. Usage (the peer connections
need the test network namespace):
  scripts/in-netns.sh env PYTHONPATH=build/stage/py311:sim /usr/bin/python3 \
      bench/serve_soak.py [--sessions 50] [--ulimit-n 1024] [--record-seconds 1] [--heap]
  scripts/in-netns.sh env PYTHONPATH=build/stage/py311:sim /usr/bin/python3 \
      bench/serve_soak.py --cycles 50 | --timeouts 20
"""
import argparse
import asyncio
import collections
import json
import logging
import os
import re
import resource
import shutil
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))
if os.path.join(ROOT, "sim") not in sys.path:
    sys.path.append(os.path.join(ROOT, "sim"))

import proc_counts  # noqa: E402
from live_session import Peers  # noqa: E402

USER = "soak-operator"
OUT = sys.stdout  # the figures; the upload's own lines go to stderr
FRONT = "observation.images.cam_front"
WRIST = "observation.images.cam_wrist"
SESSION_ENDED = "Session ended. Waiting for next browser connection..."
WAITING = "Waiting for browser connection via "
EPISODE_ENDED = re.compile(r"^Episode \d+ ended with (\d+) frames$")


def say(text):
    OUT.write(text + "\n")
    OUT.flush()


# --- what the process holds ---------------------------------------------------------


HEAP = False  # --heap: the allocator's figures and the kinds of resident memory too


def heap_figures():
    """The allocator's figures (glibc's malloc_info): its arenas, what they hold
    from the system, what is free in them and what is mapped for large blocks;
    and this process's resident memory by kind of mapping (smaps): the arenas'
    heaps, the main heap, thread stacks, files, and other anonymous memory."""
    import ctypes
    import xml.etree.ElementTree as ET

    libc = ctypes.CDLL(None)
    libc.fopen.restype = ctypes.c_void_p
    libc.malloc_info.argtypes = (ctypes.c_int, ctypes.c_void_p)
    libc.fclose.argtypes = (ctypes.c_void_p,)
    with tempfile.NamedTemporaryFile(suffix=".xml") as tmp:
        f = libc.fopen(tmp.name.encode(), b"w")
        libc.malloc_info(0, f)
        libc.fclose(f)
        root = ET.parse(tmp.name).getroot()
    top = {t.get("type"): int(t.get("size")) for t in root.findall("total")}
    system = int(root.find("system[@type='current']").get("size"))
    mib = 2**20
    figures = {"arenas": len(root.findall("heap")), "arena_mib": system / mib,
               "free_mib": (top.get("rest", 0) + top.get("fast", 0)) / mib, "mmap_mib": top.get("mmap", 0) / mib}
    kinds = collections.Counter()
    with open("/proc/self/smaps") as f:
        name, size = None, 0
        for line in f:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):
                lo, hi = (int(x, 16) for x in fields[0].split("-"))
                size = hi - lo
                name = fields[5] if len(fields) > 5 else ""
            elif fields[0] == "Rss:":
                rss = int(fields[1]) * 1024
                if name == "[heap]":
                    kind = "main heap"
                elif name.startswith("["):
                    kind = "other"
                elif name:
                    kind = "files"
                elif size in (8 * mib, 8 * mib - 4096):  # a thread's stack (glibc's default), less its guard
                    kind = "stacks"
                elif size <= 64 * mib and (lo % (64 * mib) == 0 or hi % (64 * mib) == 0):
                    kind = "arena heaps"
                else:
                    kind = "other anonymous"
                kinds[kind] += rss
    figures["rss_by_kind"] = {k: round(v / mib, 1) for k, v in sorted(kinds.items())}
    t = os.times()
    figures["cpu_s"] = t.user + t.system
    figures["faults_k"] = resource.getrusage(resource.RUSAGE_SELF).ru_minflt / 1000
    return figures


def process_counts():
    """This process's threads (by name, a number in a name counting as any:
    appsrc3:src is appsrc#:src), open descriptors (by kind), sockets,
    listening TCP sockets and resident memory."""
    c = proc_counts.counts()
    c["thread_names"] = dict(collections.Counter(re.sub(r"\d+", "#", name) for name in c["thread_names"]))
    if HEAP:
        c["heap"] = heap_figures()
    return c


ROW = "%8s %8s %8s %8s %10s %9s"


def row_text(label, c):
    text = ROW % (label, c["threads"], c["fds"], c["sockets"], c["listening"], "%.1f" % c["rss_mib"])
    if "heap" in c:
        h = c["heap"]
        text += "  [cpu %.1f s, %.0fk page faults; %d arenas holding %.1f MiB, %.1f free; mmap %.1f; resident: %s]" % (
            h["cpu_s"], h["faults_k"], h["arenas"], h["arena_mib"], h["free_mib"], h["mmap_mib"],
            ", ".join("%s %.1f" % kv for kv in h["rss_by_kind"].items()))
    return text


def header(what):
    return ROW % (what, "threads", "fds", "sockets", "listen", "RSS MiB")


def table_points(n):
    """0, 1, 5, 10, 20, 30, ..., n."""
    points = [p for p in (0, 1, 5) if p <= n] + list(range(10, n + 1, 10))
    if n not in points:
        points.append(n)
    return points


def growth(counts, ref, what):
    """The growth from `ref` to the last count, in total and per step."""
    last = len(counts) - 1
    if last <= ref:
        return "too few %ss for a reference" % what
    a, b = counts[ref], counts[last]
    steps = last - ref
    lines = ["after %s %d against after %s %d (%d %s(s)): %+d threads, %+d fds, %+d sockets, %+d listening, "
             "%+.1f MiB; per %s %+.2f threads, %+.2f fds, %+.2f MiB"
             % (what, last, what, ref, steps, what, b["threads"] - a["threads"], b["fds"] - a["fds"],
                b["sockets"] - a["sockets"], b["listening"] - a["listening"], b["rss_mib"] - a["rss_mib"], what,
                (b["threads"] - a["threads"]) / steps, (b["fds"] - a["fds"]) / steps,
                (b["rss_mib"] - a["rss_mib"]) / steps)]
    for key, label in (("kinds", "descriptors by kind"), ("thread_names", "threads by name")):
        diff = {k: b[key].get(k, 0) - a[key].get(k, 0) for k in set(a[key]) | set(b[key])}
        diff = {k: v for k, v in diff.items() if v}
        lines.append("  %s that changed: %s" % (label, ", ".join("%s %+d" % kv for kv in sorted(diff.items()))
                                                 if diff else "none"))
    return "\n".join(lines)


def summary(counts, what, ref):
    lines = [header(what)]
    for p in table_points(len(counts) - 1):
        lines.append(row_text(str(p), counts[p]))
    lines.append(growth(counts, min(ref, len(counts) - 1), what))
    return "\n".join(lines)


def set_fd_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (n, hard if hard == resource.RLIM_INFINITY else max(n, hard)))
    say("open-descriptor soft limit of this process: %d" % n)


# --- create/close cycles of the peer connection ----------------------------------------


def run_cycles(n):
    from korvane.webrtc_streamer import WebRTCStreamer

    counts = [process_counts()]
    say(header("cycle"))
    say(row_text("0", counts[0]))

    async def cycle():
        s = WebRTCStreamer("http://127.0.0.1:9", user_id=USER)  # nothing is signalled
        await s.create_peer_connection([FRONT, WRIST])
        await s.close()

    for i in range(1, n + 1):
        asyncio.run(cycle())
        counts.append(process_counts())
        say(row_text(str(i), counts[-1]))
    say("")
    say(summary(counts, "cycle", 1))


# --- sessions whose connect times out --------------------------------------------------


def run_timeouts(n, settle):
    """OrvexSession.connect(timeout=1) against the stand-in hosted service
    with no page to answer, then close, N times (the counts `settle` seconds
    after each close)."""
    from korvane.session import OrvexSession

    peers = Peers()
    try:
        counts = [process_counts()]
        say(header("session"))
        say(row_text("0", counts[0]))
        for i in range(1, n + 1):
            s = OrvexSession([FRONT, WRIST], server_url=peers.info["service_url"], user_id=USER)
            try:
                s.connect(timeout=1)
                say("session %d connected: nothing should have answered" % i)
            except TimeoutError:
                pass
            s.close(export=False)
            time.sleep(settle)
            counts.append(process_counts())
            say(row_text(str(i), counts[-1]))
    finally:
        peers.close()
    say("")
    say(summary(counts, "session", 5 if len(counts) > 6 else 1))


# --- serve mode ------------------------------------------------------------------------


class Watch(logging.Handler):
    """Serve mode's log lines, as they come (on its thread): the counts are
    taken when a session has ended, and before the first; frames recorded
    are summed from the episode ends."""

    def __init__(self, settle):
        super().__init__(logging.INFO)
        self.settle = settle
        self.cv = threading.Condition()
        self.counts = []  # [0]: before the first session; [k]: after session k
        self.recorded = [0]  # frames recorded up to the end of session k
        self.frames = 0
        self.errors = []

    def emit(self, record):
        try:
            msg = record.getMessage()
        except Exception:
            return
        m = EPISODE_ENDED.match(msg)
        if m:
            self.frames += int(m.group(1))
        if record.levelno >= logging.ERROR:
            with self.cv:
                self.errors.append(msg.splitlines()[0])
        first = msg.startswith(WAITING) and not self.counts
        if msg == SESSION_ENDED or first:
            if not first:
                time.sleep(self.settle)  # what the session's close set going has ended
            counts = process_counts()
            with self.cv:
                self.counts.append(counts)
                if not first:
                    self.recorded.append(self.frames)
                self.cv.notify_all()

    def wait_counts(self, n, timeout, abort):
        deadline = time.monotonic() + timeout
        with self.cv:
            while len(self.counts) <= n:
                if abort.is_set():
                    raise RuntimeError("serve mode stopped")
                if time.monotonic() > deadline:
                    raise RuntimeError("serve mode did not end session %d within %d s" % (n, timeout))
                self.cv.wait(0.2)


class Operator(threading.Thread):
    """The operator's side: a session after another on a fresh page, until
    the last; then Ctrl-C to serve mode (SIGINT to this process), as on
    the first error. `serving` is set while serve mode runs."""

    def __init__(self, peers, watch, sessions, record_s):
        super().__init__(daemon=True)
        self.peers, self.watch, self.sessions, self.record_s = peers, watch, sessions, record_s
        self.error = None
        self.delivered = [0]  # frames at the Flight server after session k
        self.serving = threading.Event()
        self.abort = threading.Event()  # serve mode has returned

    def plan(self, n):
        steps = [{"on": {"status": "waiting", "episode": 1}, "send": {"command": "start"}}]
        recording = {"status": "recording", "episode": 1}
        if n % 2:
            steps.append({"on": recording, "delay": int(self.record_s * 1000),
                          "send": {"command": "end", "datasetName": "soak-%d" % n}})
        else:
            steps.append({"on": recording, "delay": int(self.record_s * 1000), "send": {"command": "end_episode"}})
            steps.append({"on": {"status": "waiting", "episode": 2}})
        return steps

    def until(self, what, check, timeout):
        deadline = time.monotonic() + timeout
        while True:
            value = check()
            if value:
                return value
            if self.abort.is_set():
                raise RuntimeError("serve mode stopped while waiting for %s" % what)
            if time.monotonic() > deadline:
                raise RuntimeError("timed out after %d s waiting for %s" % (timeout, what))
            time.sleep(0.1)

    def session(self, n):
        p = self.peers
        self.until("serve mode's offer %d" % n, lambda: p.call("wait_offers", count=n, timeout=1) >= n, 60)
        started = time.monotonic()
        p.call("close_page")  # the previous session's
        p.call("start_operator", user_id=USER)

        def live():
            stats = p.call("page_eval", expr="state.pc ? videoStats() : []")
            return len(stats) == 2 and all(s["framesDecoded"] > 0 for s in stats)
        self.until("live video on both tracks in session %d" % n, live, 30)
        plan = self.plan(n)
        p.call("page_eval", expr="runPlan(%s); 0" % json.dumps(plan))
        self.until("the page's plan in session %d" % n,
                   lambda: p.call("page_eval", expr="state.planDone") >= len(plan), 30)
        if n % 2 == 0:
            p.call("close_page")
        self.watch.wait_counts(n, 60, self.abort)
        self.delivered.append(p.call("flight_stats")["puts"])
        say("%s  %-6s %5.1f  %d / %d" % (
            row_text(str(n), self.watch.counts[n]), "end" if n % 2 else "close", time.monotonic() - started,
            self.watch.recorded[n] - self.watch.recorded[n - 1], self.delivered[n] - self.delivered[n - 1]))

    def run(self):
        try:
            for n in range(1, self.sessions + 1):
                self.session(n)
            self.until("serve mode's next offer",
                       lambda: self.peers.call("wait_offers", count=self.sessions + 1, timeout=1) > self.sessions, 60)
            time.sleep(0.3)
        except Exception as e:
            self.error = e
        if self.serving.is_set():
            os.kill(os.getpid(), signal.SIGINT)


def run_serve(sessions, record_s, fd_limit, settle):
    home = tempfile.mkdtemp(prefix="korvane-soak-")
    os.environ["HF_HOME"] = os.path.join(home, "hf")
    os.environ["HF_LEROBOT_HOME"] = os.path.join(home, "hf", "lerobot")
    import korvane
    import korvane.serve_runtime as serve
    from lerobot.cameras.opencv.configuration_opencv import OpenCVCameraConfig
    from lerobot.robots.so101_follower import SO101FollowerConfig
    from lerobot.teleoperators.so101_leader import SO101LeaderConfig

    peers = Peers()
    sys.stdout = sys.stderr
    try:
        peers.call("fresh_offers")
        if fd_limit:
            set_fd_limit(fd_limit)  # after the helper process started: it keeps the usual limit
        korvane.config.ORVEX_HTTP_SERVER = peers.info["service_url"]
        korvane.config.ORVEX_GRPC_SERVER = peers.info["flight_location"]
        serve.authenticate_with_browser = lambda **kw: USER

        root = logging.getLogger()
        root.setLevel(logging.INFO)
        shown = logging.StreamHandler(sys.stderr)
        shown.setLevel(logging.WARNING)
        shown.setFormatter(logging.Formatter("korvane %(levelname)s %(message)s"))
        watch = Watch(settle)
        root.addHandler(shown)
        root.addHandler(watch)

        cams = {"front": OpenCVCameraConfig(index_or_path=0, width=640, height=480, fps=30),
                "wrist": OpenCVCameraConfig(index_or_path=1, width=640, height=480, fps=30)}
        robot_cfg = SO101FollowerConfig(port="/dev/f", cameras=cams)
        teleop_cfg = SO101LeaderConfig(port="/dev/l")
        operator = Operator(peers, watch, sessions, record_s)
        say("%s  ending     s  frames recorded / at the Flight server" % header("session"))
        failure = None
        operator.serving.set()
        operator.start()
        try:
            serve.run_hosted_serve(robot_cfg=robot_cfg, teleop_cfg=teleop_cfg, selected_cameras=[FRONT, WRIST])
        except KeyboardInterrupt:
            pass
        except Exception as e:
            failure = "serve mode raised %s: %s" % (type(e).__name__, e)
        finally:
            operator.serving.clear()
            operator.abort.set()
        operator.join()
        puts = peers.call("flight_stats")["puts"]
    finally:
        peers.close()
        sys.stdout = OUT
        shutil.rmtree(home, ignore_errors=True)

    counts = watch.counts
    say("")
    say("sessions completed: %d of %d" % (len(operator.delivered) - 1, sessions))
    if operator.error is not None:
        say("stopped early: %s" % operator.error)
    if failure:
        say(failure)
    if watch.errors:
        say("errors logged: %d, the first: %s" % (len(watch.errors), watch.errors[0]))
    if counts:
        say(summary(counts, "session", 5 if len(counts) > 6 else 1))
    say("frames recorded %d, at the Flight server %d: %s" % (
        watch.frames, puts, "every recorded frame arrived" if puts == watch.frames and watch.frames > 0
        else "NOT every recorded frame arrived"))
    return 0 if operator.error is None and failure is None and puts == watch.frames else 1


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sessions", type=int, default=50)
    ap.add_argument("--record-seconds", type=float, default=1.0, help="the recording of each session")
    ap.add_argument("--ulimit-n", type=int, metavar="N", help="this process's soft limit of open descriptors")
    ap.add_argument("--cycles", type=int, metavar="N",
                    help="create and close a peer connection N times instead of serving sessions")
    ap.add_argument("--timeouts", type=int, metavar="N",
                    help="N sessions whose connect times out (no page answers) instead of serving sessions")
    ap.add_argument("--settle", type=float, default=0.5,
                    help="seconds between a session's end (or close) and its counts")
    ap.add_argument("--heap", action="store_true",
                    help="also print the allocator's arenas and the resident memory by kind of mapping")
    args = ap.parse_args()
    global HEAP
    HEAP = args.heap
    # Ctrl-C ends serve mode, the operator's last step; started in the background
    # by a shell, this process would otherwise inherit SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    say("load average: %s" % load())
    if args.ulimit_n and (args.cycles or args.timeouts):
        set_fd_limit(args.ulimit_n)  # (serve mode sets it once its helper process runs)
    if args.cycles:
        run_cycles(args.cycles)
        rc = 0
    elif args.timeouts:
        run_timeouts(args.timeouts, args.settle)
        rc = 0
    else:
        rc = run_serve(args.sessions, args.record_seconds, args.ulimit_n, args.settle)
    say("load average: %s" % load())
    sys.exit(rc)


if __name__ == "__main__":
    main()
