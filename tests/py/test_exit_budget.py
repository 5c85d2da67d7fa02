"""What the interpreter's exit waits for, and for how long, each case in a
process of its own against the Node Flight peer: the frames of a thread that
Python joins at exit arrive in full however long they take; those of a daemon
thread share one bounded wait, and each one left says why."""
import signal
import time

import pytest

np = pytest.importorskip("numpy")

from conftest import Child, python_env, reset_around, started_flight_peer  # noqa: E402
from flight_peer import values  # noqa: E402


@pytest.fixture(scope="module")
def peer():
    """A Flight peer of this module's own: its children upload side by side and
    cancel calls, which the shared peer's counts would keep for later tests."""
    yield from started_flight_peer()


@pytest.fixture
def flight(peer):
    yield from reset_around(peer)


def frames_of(peer, user):
    """The timestamps of the frames that arrived (a call cancelled before its
    row was written reports none)."""
    rows = [values(p) for p in peer.puts if p["num_rows"]]
    return sorted(row["timestamp"] for row in rows if row["user_id"] == user)


NON_DAEMON = """
    import sys, threading, time
    import numpy as np
    import korvane.grpc_client
    from korvane import OrvexGrpcClient

    frames, budget = int(sys.argv[1]), sys.argv[2]
    if budget != "deadline":
        korvane.grpc_client._EXIT_LATE_WAIT = float(budget)
    c = OrvexGrpcClient(user_id="non-daemon-" + budget)

    def record():  # after the main thread has ended, faster than the server takes them
        time.sleep(0.2)
        for i in range(frames):
            c.log_robot_data({"timestamp": float(i), "state": np.zeros(2)}, [])
            time.sleep(0.01)

    threading.Thread(target=record).start()
    print("last statement", flush=True)
"""


def test_the_frames_of_a_thread_python_joins_at_exit_all_arrive(flight):
    """A non-daemon thread logs its frames after the main thread ended; the
    server takes 1 s a frame, so they take longer than the exit's bound for
    late frames: 1 s set for the test (6 frames), and the uploads' deadline of
    30 s (34 frames). Fault caught: they shared that bound, and the frames
    behind it were cut, each "not sent" (30 of 34 arrived)."""
    flight.set(delay_ms=1000)
    cases = {"1": 6, "deadline": 34}
    env = python_env({"ORVEX_GRPC_SERVER": flight.location})
    children = {budget: Child(NON_DAEMON, env, [str(n), budget]) for budget, n in cases.items()}
    try:
        for child in children.values():
            child.end(90)
    finally:
        for child in children.values():
            child.kill()
    for budget, child in children.items():
        assert child.proc.returncode == 0, child.text()
        assert frames_of(flight, "non-daemon-" + budget) == [float(i) for i in range(cases[budget])], child.text()
        assert not child.starting("Error sending data") and not child.starting("Flight error"), child.text()


DAEMON = """
    import atexit, sys, threading, time
    import numpy as np
    logged = [0]
    # Runs after korvane's own exit handlers: the daemon thread logs the rest meanwhile.
    atexit.register(lambda: (time.sleep(1.0), print("daemon logged", logged[0], flush=True)))
    import korvane.grpc_client
    from korvane import OrvexGrpcClient

    korvane.grpc_client._EXIT_LATE_WAIT = 0.5
    c = OrvexGrpcClient(user_id="daemon-" + sys.argv[1])

    def keeps_recording():  # faster than the server takes them, through the exit
        for i in range(15, 45):
            c.log_robot_data({"timestamp": float(i), "state": np.zeros(2)}, [])
            logged[0] += 1
            time.sleep(0.05)

    for i in range(15):
        c.log_robot_data({"timestamp": float(i), "state": np.zeros(2)}, [])
    threading.Thread(target=keeps_recording, daemon=True).start()
"""

BOUNDED = ("Error sending data: not sent: left behind at exit (frames logged during the exit by threads Python "
           "does not wait for, such as daemon threads, or by atexit handlers that run after korvane's are waited "
           "for 0.5 s in all; join such a thread before the program ends)")
AFTER_CTRL_C = "Error sending data: not sent: left behind at exit (logged after Ctrl-C ended the exit's wait for frames)"


@pytest.mark.parametrize("ctrl_c", [False, True])
def test_the_frames_of_a_daemon_thread_share_a_bounded_wait_and_say_why_they_were_left(flight, ctrl_c):
    """15 frames wait at exit on a server taking 0.2 s each, while a daemon
    thread logs 30 more through the exit (a later atexit handler keeps the
    process alive until it is done): those share 0.5 s (set for the test),
    and each left says so; after a Ctrl-C at exit they are not waited for,
    and say that. Every frame arrives or has its line. Fault caught: the
    lines said "waited for 30 s at most", also for frames not waited for at
    all after a Ctrl-C."""
    flight.set(delay_ms=200)
    child = Child(DAEMON, python_env({"ORVEX_GRPC_SERVER": flight.location}), ["ctrl-c" if ctrl_c else "no"])
    try:
        if ctrl_c:
            child.wait_line("waiting for ", timeout=20)
            child.proc.send_signal(signal.SIGINT)
        child.end(60)
    finally:
        child.kill()
    time.sleep(0.5)  # the server reports a call 0.2 s after its last message, also one cancelled since
    flight.stats()  # and every report before this answer has been read
    arrived = frames_of(flight, "daemon-" + ("ctrl-c" if ctrl_c else "no"))
    lines = child.starting("Error sending data") + child.starting("Flight error")
    assert child.proc.returncode == 0, child.text()
    assert child.starting("daemon logged 30"), child.text()
    # Every frame arrived or said it was left, never both (one whose send was
    # cancelled may have arrived, and says so).
    maybe = [line for line in lines if line.endswith("; it may have reached the recording server")]
    assert len(arrived) + len(lines) - len(maybe) <= 45 <= len(arrived) + len(lines), (len(arrived), child.text(100))
    late = [line for line in lines if line.startswith("Error sending data: not sent: left behind at exit")]
    assert late and set(late) == {AFTER_CTRL_C if ctrl_c else BOUNDED}, child.text()
    if not ctrl_c:  # the frames logged before the exit began arrive in full
        assert arrived[:15] == [float(i) for i in range(15)] and len(lines) == len(late) + len(maybe), child.text()
