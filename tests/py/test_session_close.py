"""The close of a session interrupted by Ctrl-C, blocking (here, against the
stand-in service) and awaited or on a thread Python joins at exit (in a
process of its own, against a loopback HTTP service), both against the Node
Flight peer: it requests no dataset export and says so once, where Python's
default logging shows it; not interrupted, it still exports."""
import logging
import signal
import threading
import time

import pytest

np = pytest.importorskip("numpy")

from conftest import Child, python_env  # noqa: E402
from flight_peer import values  # noqa: E402
from test_session import CAMS, frame, no_login, session_calls  # noqa: E402,F401 (no_login: a fixture)
from korvane import OrvexSession  # noqa: E402


def test_ctrl_c_during_a_close_with_export_leaves_the_frames_and_requests_no_export(service, flight, no_login,
                                                                                    caplog):
    """20 frames logged to a server that answers each after 0.5 s; Ctrl-C 2 s
    into close(export=True). The frames not sent are left, each with its
    line; the one whose answer was awaited says it may have arrived; no
    export is requested, and one line says so. Fault caught: the close went
    on in the background and requested the export with the frames missing;
    the frame the server had was reported as not sent; the line saying so was
    logged at INFO, which Python's default logging does not show."""
    import os
    import signal
    from flight_peer import Lines

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    flight.set(delay_ms=500)
    s = OrvexSession(CAMS, server_url=service.url, user_id="op")
    for i in range(20):
        s.log_frame(frame(i), [1.0])
    old = signal.signal(signal.SIGUSR1, interrupt)
    timer = threading.Timer(2.0, os.kill, (os.getpid(), signal.SIGUSR1))
    try:
        with Lines() as out, caplog.at_level(logging.INFO):
            timer.start()
            with pytest.raises(KeyboardInterrupt):
                s.close(export=True)
            time.sleep(5)
    finally:
        timer.cancel()
        signal.signal(signal.SIGUSR1, old)
    assert session_calls(service, "/sessions/end") == []
    said = [(r.levelname, r.getMessage()) for r in caplog.records if "without export" in r.getMessage()]
    assert said == [("WARNING", "KeyboardInterrupt - closing without export: frames not yet uploaded are left "
                                "behind (each reported as not sent), so the dataset is not exported")]
    assert not [r for r in caplog.records if r.getMessage().startswith("Exporting dataset")]
    left = out.starting("Error sending data: not sent: left behind at Ctrl-C")
    maybe = out.starting("Error sending data: cancelled at Ctrl-C; it may have reached the recording server")
    arrived = len(flight.puts)
    # Every frame arrived or was reported as not sent, never both.
    assert len(left) + arrived == 20 and len(maybe) <= 1, (len(left), arrived, out.lines)
    assert 0 < arrived < 20 and len(left) + len(maybe) == len(out.lines), out.lines
    s.close(export=False)

AWAITED_CLOSE = """
    import asyncio, sys, threading
    import numpy as np
    from korvane import OrvexSession

    s = OrvexSession(["observation.images.cam_front"], server_url=sys.argv[1], user_id="awaited")
    for i in range(20):
        s.log_frame({"observation.images.cam_front": np.zeros((4, 6, 3), np.uint8),
                     "state": np.zeros(2, np.float32), "timestamp": float(i)}, [1.0])

    async def main():
        print("closing", flush=True)
        await s.close(export=True, blocking=False)
        print("closed", flush=True)

    if sys.argv[2] == "blocking":
        print("closing", flush=True)
        s.close(export=True)
    elif sys.argv[2] == "thread":  # a blocking close that Python joins at exit
        print("closing", flush=True)
        threading.Thread(target=s.close).start()
    elif sys.argv[2] == "asyncio.run":
        asyncio.run(main())
    else:  # Ctrl-C raises KeyboardInterrupt out of it and cancels nothing
        asyncio.new_event_loop().run_until_complete(main())
"""

CANCELLED = ("Close cancelled - closing without export: the task awaiting close() was cancelled (Ctrl-C under "
             "asyncio.run does that) before its frames were uploaded, so the dataset is not exported; the frames "
             "still go to the recording server")
LOOP_GONE = ("KeyboardInterrupt - closing without export: the program is ending while close() was awaited on an "
             "event loop that no longer runs, so the dataset is not exported; the exit still waits for the frames")
LEFT_AT_EXIT = ("KeyboardInterrupt - closing without export: frames not yet uploaded were left behind at Ctrl-C "
                "(each reported as not sent), so the dataset is not exported")
SAID = {"asyncio.run": CANCELLED, "run_until_complete": LOOP_GONE, "thread": LEFT_AT_EXIT}


@pytest.mark.parametrize("road, ctrl_c", [("asyncio.run", 0), ("asyncio.run", 1), ("asyncio.run", 2),
                                          ("run_until_complete", 1), ("run_until_complete", 2), ("thread", 1)])
def test_an_awaited_close_interrupted_by_ctrl_c_requests_no_export(flight, http, road, ctrl_c):
    """`await s.close(export=True, blocking=False)` under asyncio.run or
    loop.run_until_complete, 20 frames to a server taking 0.5 s each; Ctrl-C
    2 s into the close (asyncio.run cancels the task; run_until_complete
    raises out of the loop), and with a second Ctrl-C once the exit says what
    it waits for (the frames are left); a blocking close on a thread that
    Python joins at exit, Ctrl-C in the exit's wait (the frames are left). Fault caught: the close went on on the loop
    thread and requested the export, with frames missing after the second
    Ctrl-C; nothing said the export was skipped. Without Ctrl-C every frame
    arrives and the export is requested once."""
    flight.set(delay_ms=500 if ctrl_c else 20)
    child = Child(AWAITED_CLOSE, python_env({"ORVEX_GRPC_SERVER": flight.location}), [http.url, road])
    try:
        child.wait_line("closing")
        if ctrl_c:
            time.sleep(2)
            child.proc.send_signal(signal.SIGINT)
        if ctrl_c == 2:
            child.wait_line("waiting for ", timeout=10)
            child.proc.send_signal(signal.SIGINT)
        child.end(60)
    finally:
        child.kill()
    time.sleep(1)  # the server reports a call 0.5 s after its last message, also one cancelled since
    flight.stats()  # and every report before this answer has been read
    arrived = sorted(values(p)["timestamp"] for p in flight.puts if values(p)["user_id"] == "awaited")
    exports = [r for r in http.requests if r["path"] == "/sessions/end"]
    skipped = [line for line in child.lines if "without export" in line]
    left = child.starting("Error sending data: not sent: left behind at Ctrl-C")
    maybe = child.starting("Error sending data: cancelled at Ctrl-C; it may have reached the recording server")
    assert not child.starting("Fatal Python error"), child.text()
    if not ctrl_c:
        assert child.proc.returncode == 0 and child.starting("closed"), child.text()
        assert len(exports) == 1 and arrived == [float(i) for i in range(20)] and not skipped, child.text()
        return
    assert exports == [], child.text()
    assert skipped == [SAID[road]], child.text()
    if ctrl_c == 1 and road != "thread":  # the exit waits for the frames: every one arrives
        assert arrived == [float(i) for i in range(20)] and not left, child.text()
    else:
        assert left and len(arrived) + len(left) == 20 and len(maybe) <= 1, (len(arrived), len(left), child.text())
