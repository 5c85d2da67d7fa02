"""OrvexSession against real peers: the stand-in signalling service (which also
answers the session calls), the Node Flight server that decodes with
apache-arrow, and headless Chromium as the operator page."""
import asyncio
import json
import logging
import sys
import threading
import time

import pytest

from conftest import PEERS


import korvane  # noqa: E402
from korvane import OrvexSession  # noqa: E402

pytestmark = pytest.mark.portable

CAMS = ["observation.images.cam_front", "observation.images.cam_wrist"]


@pytest.fixture
def no_login(monkeypatch):
    def refuse(*a, **k):
        raise AssertionError("the browser login must not run")
    monkeypatch.setattr(korvane.auth, "authenticate_with_browser", refuse)


def image(h, w, rgb):
    return memoryview(bytearray(bytes(rgb) * (h * w))).cast("B", (h, w, 3))


def frame(t):
    np = pytest.importorskip("numpy")
    return {CAMS[0]: image(4, 6, (200, 10, 10)), "state": np.zeros(2, dtype=np.float32), "timestamp": t}


def session_calls(service, path):
    return [body for (method, p, body) in service.requests if method == "POST" and p == path]


# ----------------------------------------------------------- construction


@pytest.mark.parametrize("server_url,setting,expected", [
    (None, "http://set", "http://set"),
    ("", "http://set", "http://set"),
    ("ftp://not checked/", "http://set", "ftp://not checked/"),
    (None, "", ""),
])
def test_server_url_rule(service, no_login, monkeypatch, server_url, setting, expected):
    monkeypatch.setattr(korvane.config, "ORVEX_HTTP_SERVER", setting)
    s = OrvexSession(CAMS, server_url=server_url, user_id="u")
    assert s._server_url == expected
    s.close(export=False)


def test_no_server_url_at_all_fails_before_any_login(service, no_login, monkeypatch):
    monkeypatch.setattr(korvane.config, "ORVEX_HTTP_SERVER", None)
    with pytest.raises(AssertionError) as err:
        OrvexSession(CAMS)
    assert str(err.value) == ""


def test_login_without_user_id_and_repo_id_seeding(service, monkeypatch):
    calls = []
    monkeypatch.setattr(korvane.auth, "authenticate_with_browser",
                        lambda **kw: calls.append(kw) or "alice")
    s = OrvexSession(CAMS, repo_id="", server_url=service.url)
    assert calls == [{"frontend_url": korvane.config.LUMARA_URL, "callback_port": 8765}]
    assert s.user_id == "alice" and s._grpc.user_id == "alice"
    assert s._repo_id == "" and s.repo_id is None and s._grpc.repo_id is None
    t = OrvexSession(CAMS, repo_id="teleoperation", server_url=service.url, user_id="")
    assert len(calls) == 1 and t.user_id == ""
    assert t.repo_id == "teleoperation" and t._grpc.repo_id == "teleoperation"
    for x in (s, t):
        x.close(export=False)


def test_loop_thread_lifecycle(service, no_login):
    s = OrvexSession(CAMS, server_url=service.url, user_id="u")
    assert s._loop is None and s._thread is None
    assert s.wait_for_command(0.05) is None
    thread = s._thread
    assert thread.is_alive()  # that it does not hold the exit: test_running_loop_does_not_hold_the_exit
    assert s.wait_for_command(0.05) is None
    assert s._thread == thread  # no second thread
    s.close(export=False)
    assert s._loop is None and s._thread is None and not thread.is_alive()
    s._cleanup_thread()  # nothing to do
    assert s.wait_for_command(0.05) is None
    assert s._thread is not None and s._thread != thread
    s.close(export=False)


@pytest.mark.parametrize("where", ["main", "thread"])
def test_running_loop_does_not_hold_the_exit(where):
    """The session's loop thread is a daemon: a program that never closes its
    session still ends at once, cleanly, whether it leaves from the main thread
    or while another thread is blocked in a command wait."""
    from conftest import python_env
    import subprocess
    code = """
import sys, threading, time
sys.path.insert(0, %r)
from signalling import Signalling
import korvane
service = Signalling().__enter__()
s = korvane.OrvexSession(["observation.images.cam_front"], server_url=service.url, user_id="u")
assert s.wait_for_command(0.05) is None and s._thread.is_alive()
if %r == "thread":
    threading.Thread(target=s.wait_for_command, kwargs={"timeout": 60}, daemon=True).start()
    time.sleep(0.2)
print("leaving", flush=True)
""" % (PEERS, where)
    t0 = time.monotonic()
    proc = subprocess.run([sys.executable, "-c", code], env=python_env(), capture_output=True, text=True,
                          timeout=60)
    took = time.monotonic() - t0
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "leaving\n" and "terminate" not in proc.stderr and "Fatal" not in proc.stderr, proc.stderr
    assert took < 10, took  # the 60 s wait is not waited for


# ------------------------------------------------------ frames and episodes


def test_episodes_counters_and_frames(service, flight, no_login, caplog):
    caplog.set_level(logging.INFO)
    s = OrvexSession(CAMS, repo_id="teleoperation", robot_type="so101_follower", fps=15,
                     server_url=service.url, user_id="op")
    for i in range(3):
        s.log_frame(frame(i / 15), [0.5, 1.5], episode_end=(i == 2))
    assert s.end_episode() is True
    assert "Episode 0 ended with 3 frames" in caplog.messages
    assert (s.episode_index, s.episode_frame_count, s.total_frame_count) == (1, 0, 3)
    # The episode end went out after every frame of the episode had landed.
    puts = flight.wait_puts(3)
    assert [p["values"]["user_id"][0] for p in puts] == ["op"] * 3
    last = puts[-1]["values"]
    assert last["episode_end"] == [True]
    assert last["fps"] == [15] and last["robot_type"] == ["so101_follower"]
    assert "fps" not in puts[0]["values"]
    assert session_calls(service, "/sessions/episodes/end") == [{"userId": "op", "repoId": "teleoperation"}]

    # A failed request moves nothing; the next success counts all frames.
    service.session_replies["/sessions/episodes/end"] = (500, "{}", 0)
    s.log_frame(frame(0), [0.0, 0.0])
    caplog.clear()
    assert s.end_episode() is False
    assert not any(m.startswith("Episode ") for m in caplog.messages)
    assert (s.episode_index, s.episode_frame_count) == (1, 1)
    del service.session_replies["/sessions/episodes/end"]
    for _ in range(4):
        s.log_frame(frame(0), [0.0, 0.0])
    assert s.reset_episode() is True
    assert "Episode 1 reset, 5 frames cleared" in caplog.messages
    assert (s.episode_index, s.episode_frame_count, s.total_frame_count) == (1, 0, 8)
    assert session_calls(service, "/sessions/episodes/reset") == [{"userId": "op"}]
    s.close(export=False)
    assert session_calls(service, "/sessions/end") == []
    with pytest.raises(RuntimeError):
        s.log_frame(frame(0), [0.0, 0.0])
    assert s.total_frame_count == 8


@pytest.mark.parametrize("frames,export,dataset_reply,expect_export", [
    (0, True, (200, '{"job": 7}'), False),
    (2, False, (200, '{"job": 7}'), False),
    (2, True, (200, '{"job": 7}'), True),
    (2, True, (500, '{"error": "x"}'), True),
    (2, True, (200, 'not json'), True),
])
def test_close_and_export(service, no_login, caplog, frames, export, dataset_reply, expect_export):
    caplog.set_level(logging.DEBUG)
    service.session_replies["/sessions/end"] = dataset_reply + (0,)
    s = OrvexSession(CAMS, repo_id="teleoperation", robot_type="koch_follower", fps=30,
                     server_url=service.url, user_id="op")
    for i in range(frames):
        s.log_frame(frame(0), [1.0])
    assert s.end_episode() is True
    s.close(export=export)
    posted = session_calls(service, "/sessions/end")
    if expect_export:
        assert posted == [{"userId": "op", "repoId": "teleoperation", "robotType": "koch_follower", "fps": 30}]
        assert "Exporting dataset 'teleoperation' with 1 episode(s)..." in caplog.messages
        errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
        if dataset_reply[0] == 200 and dataset_reply[1].startswith("{"):
            reply = json.dumps(json.loads(dataset_reply[1]), separators=(",", ":"))
            assert "Dataset export started: " + reply in caplog.messages
            assert errors == []
        else:
            assert len(errors) == 1 and errors[0].startswith("Failed to export dataset: ")
    else:
        assert posted == []
        assert not any(m.startswith("Exporting") for m in caplog.messages)
    assert "Closing WebRTC..." in caplog.messages
    assert s._thread is None
    # A second close exports only if nothing was posted yet, and never twice.
    s.close(export=True)
    assert len(session_calls(service, "/sessions/end")) == (1 if frames else 0)


def test_export_log_escapes_the_dataset_name(service, no_login, caplog):
    # C1 controls start terminal escape sequences as ESC does; neither reaches the log.
    caplog.set_level(logging.INFO)
    service.session_replies["/sessions/end"] = (200, '{"job": 7}', 0)
    s = OrvexSession(CAMS, repo_id="ds\x9b31m\x1b[2J", server_url=service.url, user_id="op")
    s.log_frame(frame(0), [1.0])
    assert s.end_episode() is True
    s.close(export=True)
    assert "Exporting dataset 'ds\\x9b31m\\x1b[2J' with 1 episode(s)..." in caplog.messages
    assert session_calls(service, "/sessions/end")[0]["repoId"] == "ds\x9b31m\x1b[2J"


def test_send_status_without_loop_is_dropped_quietly(service, no_login):
    s = OrvexSession(CAMS, server_url=service.url, user_id="u")
    s.send_status("waiting")
    s.send_status("recording", {"episode": 1})
    with pytest.raises(TypeError):
        s.send_status("x", {"bad": object()})
    s.close(export=False)


def test_timed_out_command_wait_leaves_the_command_queued(service, no_login):
    # A blocking close whose export is slow keeps the loop thread busy; a
    # command wait meanwhile times out on the caller's side and must take
    # nothing from the queue later.
    service.session_replies["/sessions/end"] = (200, "{}", 2.5)
    s = OrvexSession(CAMS, server_url=service.url, user_id="u")
    s.log_frame(frame(0), [1.0])
    closer = threading.Thread(target=s.close)
    closer.start()
    service.wait_for(lambda: session_calls(service, "/sessions/end"), timeout=20)
    t0 = time.monotonic()
    with pytest.raises(TimeoutError) as err:
        s.wait_for_command(0.1)
    assert 1.0 <= time.monotonic() - t0 < 2.5 and str(err.value) == ""
    s._streamer._command_queue.put_nowait("start")
    closer.join(20)
    assert s.wait_for_command(1.0) == "start"
    s.close(export=False)


def test_command_polls_time_out_once_the_loop_thread_stalls(service, no_login):
    # Polls that find the loop thread answering do not wait for it; once it
    # stalls (a slow export on a blocking close), the polls still end with the
    # time-out error within timeout + 1 s of the stall, never later.
    service.session_replies["/sessions/end"] = (200, "{}", 3.0)
    s = OrvexSession(CAMS, server_url=service.url, user_id="u")
    for _ in range(3):
        assert s.wait_for_command(0.05) is None
    s.log_frame(frame(0), [1.0])
    closer = threading.Thread(target=s.close)
    closer.start()
    service.wait_for(lambda: session_calls(service, "/sessions/end"), timeout=20)
    stalled = time.monotonic()
    with pytest.raises(TimeoutError):
        while True:
            t0 = time.monotonic()
            try:
                s.wait_for_command(0.05)
            finally:
                assert time.monotonic() - t0 < 0.05 + 1.0 + 0.3
            assert time.monotonic() - stalled < 0.05 + 1.0 + 0.3
    assert time.monotonic() - stalled < 0.05 + 1.0 + 0.3
    closer.join(20)
    s._streamer._command_queue.put_nowait("start")
    assert s.wait_for_command(1.0) == "start"
    s.close(export=False)


def test_connect_without_answer_times_out(service, no_login):
    from proc_counts import counts

    def held(c):  # what peer connections hold: listening sockets, their own threads
        return c["listening"], c["thread_names"].count("webrtc:pc")

    before = held(counts())
    s = OrvexSession(CAMS, server_url=service.url, user_id="nobody")
    t0 = time.monotonic()
    with pytest.raises(TimeoutError):
        s.connect(timeout=1)
    assert 5.5 <= time.monotonic() - t0 < 9
    assert service.paths("/webrtc/offer")
    assert held(counts())[0] > before[0]  # the connection's ICE candidates
    # The connect goes on polling for an answer after its caller gave up; the
    # close ends it, and nothing of its connection is left open.
    s.close(export=False)

    def left():
        now = held(counts())
        return now[0] > before[0] or now[1] > before[1]

    deadline = time.monotonic() + 10
    while left() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not left(), (before, held(counts()))


def test_offer_refused(service, no_login):
    service.offer_status = 503
    s = OrvexSession(CAMS, server_url=service.url, user_id="u")
    with pytest.raises(RuntimeError, match="Failed to send offer: 503"):
        s.connect(timeout=2)
    with pytest.raises(RuntimeError, match="Failed to send offer: 503"):
        asyncio.run(s.connect(timeout=2, blocking=False))
    assert s._thread is not None
    s.close(export=False)


def test_blocking_close_waits_for_a_flush_that_progresses(service, flight, no_login, monkeypatch):
    # Every DoPut takes 0.3 s: delivering 8 frames outlasts the close's limit
    # (1 s here), but each delivery is progress, so nothing is abandoned and
    # the export follows the last frame.
    monkeypatch.setattr(korvane.session, "_CLOSE_TIMEOUT", 1.0)
    flight.set(delay_ms=300)
    s = OrvexSession(CAMS, server_url=service.url, user_id="op")
    for i in range(8):
        s.log_frame(frame(i / 30), [1.0])
    s.close(export=True)
    puts = flight.wait_puts(8, timeout=1)
    export = [t for (m, p, b), t in zip(service.requests, service.times) if p == "/sessions/end"]
    assert len(export) == 1 and export[0] >= max(p["finished"] for p in puts) / 1000


def test_blocking_close_gives_up_on_a_stalled_flush(service, flight, no_login, monkeypatch):
    monkeypatch.setattr(korvane.session, "_CLOSE_TIMEOUT", 1.0)
    flight.set(delay_ms=4000)
    s = OrvexSession(CAMS, server_url=service.url, user_id="op")
    s.log_frame(frame(0), [1.0])
    t0 = time.monotonic()
    with pytest.raises(TimeoutError):
        s.close(export=True)
    assert time.monotonic() - t0 < 3
    assert s._thread is not None  # the close goes on in the background
    flight.wait_puts(1, timeout=10)
    service.wait_for(lambda: session_calls(service, "/sessions/end"), timeout=10)


@pytest.mark.parametrize("call", ["connect", "wait_for_command", "close"])
def test_blocking_calls_look_for_ctrl_c_every_tenth_of_a_second(service, flight, no_login, monkeypatch, call):
    """The blocking calls run signal handlers within the wake-up rule while
    they wait, go on waiting when a handler returns, and pass on the
    KeyboardInterrupt one raises."""
    from conftest import assert_wakes_in_time, wake_delays
    s = OrvexSession(CAMS, server_url=service.url, user_id="u")
    if call == "close":
        monkeypatch.setattr(korvane.session, "_CLOSE_TIMEOUT", 60.0)
        flight.set(delay_ms=4000)  # the flush at close outlasts the signals
        s.log_frame(frame(0), [1.0])
        run = lambda: s.close(export=False)  # noqa: E731
    else:
        run = lambda: getattr(s, call)(timeout=60)  # noqa: E731
    t0 = time.monotonic()
    delays, interrupted = wake_delays(run)
    assert_wakes_in_time(delays, interrupted)
    assert time.monotonic() - t0 < 20
    flight.set(delay_ms=0)
    s.close(export=False)


@pytest.mark.parametrize("call", ["s.connect(timeout=60)", "s.wait_for_command(timeout=60)"])
def test_ctrl_c_interrupts_a_blocking_call(call):
    import signal
    import subprocess
    from conftest import python_env
    code = """
import sys, time
sys.path.insert(0, %r)
from signalling import Signalling
import korvane
with Signalling() as service:
    s = korvane.OrvexSession(["observation.images.cam_front"], server_url=service.url, user_id="u")
    print("ready", flush=True)
    try:
        %s
    except KeyboardInterrupt:
        print("interrupted %%.3f" %% time.monotonic(), flush=True)
""" % (PEERS, call)
    proc = subprocess.Popen([sys.executable, "-c", code], env=python_env(), stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline().split()
        assert line and line[0] == "interrupted", line
        assert float(line[1]) - sent < 1.0
        proc.wait(30)
    finally:
        proc.kill()


@pytest.mark.parametrize("close", ["blocking", "awaited"])
def test_every_image_is_released_once_the_session_is_closed(service, no_login, close):
    """Images handed to the live track and logged for upload are held by
    reference; after the close nothing of them is held any more (their
    reference counts are back where they started)."""
    import weakref

    np = pytest.importorskip("numpy")
    s = OrvexSession(CAMS, server_url=service.url, user_id="u")
    kept = np.full((8, 12, 3), 7, np.uint8)
    kept_refs = sys.getrefcount(kept)
    freed = []
    for i in range(4):
        img = np.full((8, 12, 3), 10 * i, np.uint8)
        weakref.finalize(img, freed.append, i)
        s.update_frame(CAMS[0], img)
        s.log_frame({CAMS[0]: img, CAMS[1]: kept, "state": np.zeros(2, np.float32)}, [1.0])
        del img
    s.update_frame(CAMS[1], kept)
    if close == "blocking":
        s.close(export=False)
    else:
        asyncio.run(s.close(export=False, blocking=False))
    deadline = time.monotonic() + 10
    while (len(freed) < 4 or sys.getrefcount(kept) != kept_refs) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert sorted(freed) == [0, 1, 2, 3]
    assert sys.getrefcount(kept) == kept_refs
