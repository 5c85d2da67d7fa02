"""The uploads at the end of a process or a session, each case in a process
of its own against the Node Flight peer: a forked child, frames logged late in
the exit, a recording server that stopped answering, and Ctrl-C while a
capture's close waits for a slow server."""
import json
import signal
import time

import pytest

np = pytest.importorskip("numpy")

from conftest import SIM, Child, free_port, python_env  # noqa: E402
from flight_peer import FlightPeer, values  # noqa: E402


STARTED = []


@pytest.fixture(autouse=True)
def _end_leftovers():
    """A child that hangs is ended with the processes it forked."""
    yield
    while STARTED:
        STARTED.pop().kill()


def start(code, location, args=(), extra_env=None):
    child = Child(code, python_env(dict({"ORVEX_GRPC_SERVER": location}, **(extra_env or {}))), args)
    STARTED.append(child)
    return child


def frames_of(peer, user):
    return [values(p) for p in peer.puts if values(p)["user_id"] == user]


# --- a child forked while an upload is in flight --------------------------------------

FORKING = """
    import concurrent.futures, multiprocessing, sys, time
    import numpy as np
    from korvane import OrvexGrpcClient

    c = OrvexGrpcClient(user_id=sys.argv[1])
    c.log_robot_data({"timestamp": 1.0, "state": np.zeros(2)}, [])
    time.sleep(0.3)  # the upload is in flight: the server answers after 3 s

    def uses_the_client():
        c.wait_pending(30)
        c.shutdown()
        try:
            c.log_robot_data({"timestamp": 2.0, "state": np.zeros(2)}, [])
        except RuntimeError:
            pass

    fork = multiprocessing.get_context("fork")
    start = time.monotonic()
    if sys.argv[1] == "process":
        p = fork.Process(target=time.sleep, args=(0.1,))
        p.start()
        p.join()
    elif sys.argv[1] == "process-using-the-client":
        p = fork.Process(target=uses_the_client)
        p.start()
        p.join()
    elif sys.argv[1] == "process-pool-executor":
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=fork) as ex:
            list(ex.map(abs, range(4)))
    elif sys.argv[1] == "pool":
        pool = fork.Pool(2)
        pool.map(abs, range(4))
        pool.close()
        pool.join()
    print("children ended after %.3f s" % (time.monotonic() - start), flush=True)
"""


@pytest.mark.parametrize("how", ["process", "process-using-the-client", "process-pool-executor", "pool"])
def test_a_forked_child_ends_without_waiting_for_the_parents_uploads(flight, how):
    """Fault caught: the child inherits the parent's upload pools and its exit
    waits for uploads that no thread of the child will ever send (it never
    ends); a child that uses the inherited client waits on them too."""
    flight.set(delay_ms=3000)
    child = start(FORKING, flight.location, [how])
    child.wait_line("children ended after", timeout=60)
    child.end(30)
    took = float(child.starting("children ended after")[0].split()[3])
    assert took < 5, child.text()
    assert child.proc.returncode == 0, child.text()
    # The parent's own upload still arrives, once.
    assert [row["timestamp"] for row in frames_of(flight, how)] == [1.0]


# --- a forked child that uploads on its own ------------------------------------------------

CHILD_UPLOADS = """
    import concurrent.futures, multiprocessing, sys, threading, time
    import numpy as np
    from korvane import OrvexGrpcClient, OrvexSession

    how, what, service = sys.argv[1:4]
    c = OrvexGrpcClient(user_id="parent")
    c.log_robot_data({"timestamp": -1.0, "state": np.zeros(2)}, [])
    c.wait_pending(10)  # the upload's network library runs in this process now
    if what.startswith("inherited-session"):
        s = OrvexSession(["observation.images.cam_front"], server_url=service, user_id="parent")

    def in_child():
        start = time.monotonic()
        try:
            if what == "client":
                own = OrvexGrpcClient(user_id="child")
                own.log_robot_data({"timestamp": 0.0, "state": np.zeros(2)}, [])
                own.wait_pending(30)
                own.shutdown()
                said = "made"
            elif what == "session":
                OrvexSession(["observation.images.cam_front"], server_url=service, user_id="child")
                said = "made"
            elif what == "inherited-session-calls":
                said = "end %s reset %s close %s" % (s.end_episode(), s.reset_episode(), s.close())
            elif what == "inherited-session-frame":
                s.log_frame({"timestamp": 0.0, "state": np.zeros(2, np.float32)}, [1.0])
                said = "logged"
            elif what == "inherited-client-frame":
                c.log_robot_data({"timestamp": 0.0, "state": np.zeros(2)}, [])
                said = "logged"
            else:  # the parent's client, inherited
                said = "end %s reset %s" % (c.end_episode(service), c.reset_episode(service))
        except RuntimeError as e:
            said = "RuntimeError: %s" % e
        print("child after %.2f s: %s" % (time.monotonic() - start, said), flush=True)

    def parent_frames():  # logged all the while the child runs
        for i in range(200):
            c.log_robot_data({"timestamp": float(i), "state": np.zeros(2)}, [])
            time.sleep(0.01)

    logging = threading.Thread(target=parent_frames)
    logging.start()
    fork = multiprocessing.get_context("fork")
    if how == "process":
        p = fork.Process(target=in_child)
        p.start()
        p.join()
    elif how == "process-pool-executor":
        with concurrent.futures.ProcessPoolExecutor(1, mp_context=fork) as ex:
            ex.submit(in_child).result()
    else:
        with fork.Pool(1) as pool:
            pool.apply(in_child)
    logging.join()
    c.shutdown()
    print("parent done", flush=True)
"""


@pytest.mark.parametrize("how, what", [
    ("process", "client"), ("process-pool-executor", "client"), ("pool", "client"),
    ("process", "session"), ("pool", "inherited-client-episode-calls"), ("process", "inherited-session-calls"),
    ("process", "inherited-client-frame"), ("pool", "inherited-session-frame")])
def test_a_forked_child_cannot_upload_and_leaves_the_parents_uploads_alone(flight, http, how, what):
    """A child forked after the parent uploaded gets a clear error at once
    when it makes a client or a session, and the parent's client or session
    inherited there posts no episode call (and its close does nothing); the parent's frames logged meanwhile all
    arrive without an error line. A frame logged there on the parent's client
    or session fails with an error that names the fork and the remedy.
    Faults caught: the child's client waited
    for good on the polling set it shares with the parent (its uploads never
    ended, nor did the child), taking the parent's events at times; the
    inherited client ended and reset the parent's episode; the inherited
    client's frame failed with "cannot schedule new futures after shutdown"."""
    child = start(CHILD_UPLOADS, flight.location, [how, what, http.url])
    child.wait_line("child after", timeout=20)
    child.end(30)
    line = child.starting("child after")[0]
    took = float(line.split()[2])
    assert took < 3, child.text()
    if what.endswith("-frame"):
        made = "session" if "session" in what else "client"
        assert line.endswith(": RuntimeError: this Orvex%s was made by the process this one was forked from: its "
                             % ("Session" if made == "session" else "GrpcClient")
                             + ("live link and uploads" if made == "session" else "uploads") + " run only there. "
                             "Make the %s in the child, after the fork." % made), child.text()
    elif what.startswith("inherited"):
        assert line.endswith("end False reset False" + (" close None" if "session" in what else "")), child.text()
        assert child.starting("[gRPC Client] Failed to end episode: this client was made by the process this one "
                              "was forked from"), child.text()
        assert child.starting("[gRPC Client] Failed to reset episode: "), child.text()
        assert http.requests == []
    else:
        assert "RuntimeError: Orvex%s cannot be made in this process: it was forked from a process that had " \
               "already made an upload client" % ("GrpcClient" if what == "client" else "Session") in line, child.text()
        assert "Make the client in the child, after the fork" in line, child.text()
        assert '"spawn" or "forkserver" start method of multiprocessing' in line, child.text()
    assert child.proc.returncode == 0 and child.starting("parent done"), child.text()
    assert sorted(row["timestamp"] for row in frames_of(flight, "parent")) == [float(i) for i in range(-1, 200)]
    assert not frames_of(flight, "child")
    assert not child.starting("Flight error") and not child.starting("Error sending data"), child.text()


# --- frames logged late in the exit -----------------------------------------------------

LATE_FRAMES = """
    import atexit, sys, threading, time
    import numpy as np
    if sys.argv[1] == "atexit-registered-before-import":
        # Runs after korvane's own exit handlers (last registered, first run).
        atexit.register(lambda: c.log_robot_data({"timestamp": 3.0, "state": np.zeros(2)}, [], episode_end=True))
    from korvane import OrvexGrpcClient

    c = OrvexGrpcClient(user_id=sys.argv[1])

    def late():
        time.sleep(0.3)  # the main thread has ended by now
        for i in range(10):
            c.log_robot_data({"timestamp": float(i), "state": np.zeros(2)}, [])
            time.sleep(0.02)

    if sys.argv[1] == "non-daemon-thread":
        threading.Thread(target=late).start()
    else:
        for i in range(3):
            c.log_robot_data({"timestamp": float(i), "state": np.zeros(2)}, [])
        if sys.argv[1] == "atexit":
            atexit.register(lambda: c.log_robot_data({"timestamp": 3.0, "state": np.zeros(2)}, [],
                                                     episode_end=True, fps=30, robot_type="r"))
"""


@pytest.mark.parametrize("how, frames", [("non-daemon-thread", 10), ("atexit", 4),
                                         ("atexit-registered-before-import", 4)])
def test_frames_logged_late_in_the_exit_arrive(flight, how, frames):
    """Fault caught: the exit flushed the uploads only once, before Python joins
    the threads that outlive the main thread and before the atexit handlers;
    what they logged was lost when the process ended, without a line."""
    flight.set(delay_ms=300)
    child = start(LATE_FRAMES, flight.location, [how])
    child.end(60)
    assert child.proc.returncode == 0, child.text()
    assert sorted(row["timestamp"] for row in frames_of(flight, how)) == [float(i) for i in range(frames)]
    assert not child.starting("Error sending data") and not child.starting("Flight error"), child.text()
    assert not child.starting("Fatal Python error"), child.text()


DAEMON_THROUGH_EXIT = """
    import logging, sys, threading, time
    import numpy as np
    from korvane import OrvexGrpcClient

    logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(levelname)s %(message)s")
    c = OrvexGrpcClient(user_id="daemon")

    def keeps_recording():  # faster than the server takes them, through the exit
        for i in range(15, 45):
            c.log_robot_data({"timestamp": float(i), "state": np.zeros(2)}, [])
            time.sleep(0.05)

    for i in range(15):
        c.log_robot_data({"timestamp": float(i), "state": np.zeros(2)}, [])
    threading.Thread(target=keeps_recording, daemon=True).start()
"""


def test_an_exit_says_once_what_it_waits_for(flight):
    """15 frames wait at the exit (0.1 s each) while a daemon thread logs 30
    more through it. Fault caught: each exit hook, and each frame logged after
    the last, said again that the exit waits for frames (two to three lines)."""
    flight.set(delay_ms=100)
    child = start(DAEMON_THROUGH_EXIT, flight.location)
    child.end(60)
    assert child.proc.returncode == 0, child.text()
    said = child.starting("WARNING waiting for ")
    assert len(said) == 1 and said[0].endswith(" frames to reach the recording server; Ctrl-C leaves them unsent"), \
        child.text()
    assert sorted(row["timestamp"] for row in frames_of(flight, "daemon")) == [float(i) for i in range(45)]
    assert not child.starting("Error sending data") and not child.starting("Flight error"), child.text()


# --- a recording server that stopped answering --------------------------------------------

STALLED = """
    import sys, time
    import numpy as np
    from korvane import OrvexGrpcClient

    c = OrvexGrpcClient(user_id=sys.argv[1])
    c.log_robot_data({"timestamp": -1.0, "state": np.zeros(2)}, [])
    c.wait_pending(10)  # connected, and the server answers
    print("connected", flush=True)
    sys.stdin.readline()  # the server has stopped now
    for i in range(60):
        c.log_robot_data({"timestamp": float(i), "state": np.zeros(2)}, [], episode_end=(i == 59))
    print("logged", flush=True)
    start = time.monotonic()
    if sys.argv[1] == "episode-end":
        c.end_episode(sys.argv[2])
    elif sys.argv[1] == "shutdown":
        c.shutdown()
    print("%s returned after %.1f s" % (sys.argv[1], time.monotonic() - start), flush=True)
"""


def test_a_stalled_server_costs_the_end_one_deadline():
    """60 frames wait on a server that stopped answering (SIGSTOP) after the
    first frame: the exit,
    shutdown() and the episode end each give up after one deadline (30 s) in
    all, each lost frame with its line. Fault caught: each waiting frame took
    the whole deadline, one after another (30 min for 60 frames)."""
    peer = FlightPeer()
    cases = ["exit", "shutdown", "episode-end"]
    try:
        no_service = "http://127.0.0.1:%d" % free_port()
        children = {how: start(STALLED, peer.location, [how, no_service]) for how in cases}
        for child in children.values():
            child.wait_line("connected")
        peer.signal(signal.SIGSTOP)
        for child in children.values():
            child.tell("go")
        logged = {how: child.wait_line("logged") for how, child in children.items()}
        ended = {how: child.end(90) for how, child in children.items()}
    finally:
        peer.signal(signal.SIGCONT)
        peer.close()
    for how, child in children.items():
        assert child.proc.returncode == 0, child.text()
        assert ended[how] - logged[how] < 60, (how, ended[how] - logged[how], child.text())
        # One line per frame: the first ran out of the deadline, the rest failed at once.
        lost = child.starting("Flight error: ") + child.starting("Error sending data: ")
        assert len(lost) == 60, (how, child.text())
        assert len(child.starting("Flight error: DEADLINE_EXCEEDED")) == 1, child.text()
        assert not child.starting("[gRPC Client] Sending episode_end=True"), child.text()
        assert not child.starting("Fatal Python error"), child.text()
        if how != "exit":
            returned = child.wait_line(how + " returned after") - logged[how]
            assert returned < 45, (how, returned, child.text())
    assert children["exit"].starting("waiting for 60 frames to reach the recording server; Ctrl-C leaves them unsent")
    assert children["episode-end"].starting("[gRPC Client] Failed to end episode: ")


# --- Ctrl-C while a capture's close waits for a slow server -------------------------------

CAPTURE = """
import logging, sys
sys.path.insert(0, %(sim)r)
import korvane, korvane.auth, korvane.session
import korvane.capture as capture
from lerobot.cameras.opencv.configuration_opencv import OpenCVCameraConfig
from lerobot.robots.so101_follower import SO101FollowerConfig
from lerobot.teleoperators.so101_leader import SO101LeaderConfig

korvane.auth.authenticate_with_browser = lambda **kw: "slow-server"
logged = [0]

class CountingSession(korvane.session.OrvexSession):
    def log_frame(self, *args, **kwargs):
        logged[0] += 1
        return super().log_frame(*args, **kwargs)

korvane.session.OrvexSession = CountingSession
logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%%(levelname)s %%(message)s", force=True)
cams = {"front": OpenCVCameraConfig(index_or_path=0, width=160, height=120, fps=30)}
cfg = capture.TeleoperateConfig(teleop=SO101LeaderConfig(port="/dev/l"),
                                robot=SO101FollowerConfig(port="/dev/f", cameras=cams),
                                selected_cameras=["observation.images.cam_front"])
capture.teleoperate(cfg)
print("LOGGED", logged[0], flush=True)
"""


def test_ctrl_c_leaves_the_frames_a_slow_server_has_not_taken(service, flight, browser):
    """A capture records 3 s to a server that takes 0.3 s per frame; the page
    ends the episode, Ctrl-C comes 3 s later and again 2 s after that. The
    close says what it waits for, and the second Ctrl-C ends the wait at once,
    each frame left behind with its line. Faults caught: the close and then the
    exit waited for every queued frame (some 90 at 0.3 s), deaf to Ctrl-C and
    without a word; the frame the server had but not yet answered was
    reported as not sent."""
    flight.set(delay_ms=300)
    child = start(CAPTURE % {"sim": SIM}, flight.location, extra_env={"ORVEX_HTTP_SERVER": service.url})
    page = None
    try:
        child.wait_line("Using camera FPS: 30")
        page = service_page(browser, service, [
            {"on": {"status": "waiting", "episode": 1}, "send": {"command": "start"}},
            {"on": {"status": "recording", "episode": 1}, "delay": 3000, "send": {"command": "end_episode"}}])
        deadline = time.monotonic() + 60
        while page.eval("state.planDone || 0") < 2:
            assert time.monotonic() < deadline, child.text()
            time.sleep(0.05)
        time.sleep(3)
        child.proc.send_signal(signal.SIGINT)
        child.wait_line("KeyboardInterrupt - exiting without export", timeout=5)
        time.sleep(2)
        said = child.starting("WARNING waiting for ")
        child.proc.send_signal(signal.SIGINT)
        second = time.monotonic()
        ended = child.end(60)
    finally:
        if page is not None:
            page.close()
    assert child.proc.returncode == 0, child.text()
    assert len(said) == 1 and said[0].endswith(
        " frames to reach the recording server; Ctrl-C leaves them unsent"), child.text()
    assert ended - second < 5, (ended - second, child.text())
    left = child.starting("Error sending data: not sent: left behind at Ctrl-C")
    assert left, child.text()
    logged = int(child.starting("LOGGED ")[0].split()[1])
    time.sleep(1)  # the server reports a call 0.3 s after its last message, also one cancelled since
    flight.stats()  # and every report before this answer has been read
    arrived = frames_of(flight, "slow-server")
    # Every frame arrived or said it was left, never both: the one whose
    # answer was awaited at the second Ctrl-C says it may have arrived.
    maybe = child.starting("Error sending data: cancelled at Ctrl-C; it may have reached the recording server")
    assert len(arrived) + len(left) == logged and len(maybe) <= 1, (len(arrived), len(left), logged, child.text())
    assert not child.starting("Traceback"), child.text()


def service_page(browser, service, plan):
    page = browser.open(service.url + "/operator.html")
    page.eval("startOperator(%s).then(() => runPlan(%s)); 0" % (json.dumps("slow-server"), json.dumps(plan)))
    return page
