"""The streamer without a browser: construction and login, the command wait,
the signalling exchange against a stand-in service on loopback, and the image
hand-over."""
import asyncio
import json
import logging
import os
import sys
import time
import types

import pytest

from conftest import PEERS, run_python

sys.path.insert(0, PEERS)
from signalling import Signalling  # noqa: E402

import korvane  # noqa: E402
from korvane import webrtc_streamer  # noqa: E402
from korvane.webrtc_streamer import CameraVideoTrack, WebRTCStreamer  # noqa: E402

pytestmark = pytest.mark.portable


def run(coro, timeout=30):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def image(h, w, fill=0):
    """An H x W x 3 uint8 image without numpy."""
    return memoryview(bytearray([fill]) * (h * w * 3)).cast("B", (h, w, 3))


@pytest.fixture
def fake_login(monkeypatch):
    calls = []

    def login(frontend_url, callback_port):
        calls.append((frontend_url, callback_port))
        return "from-login"

    auth = sys.modules.get("korvane.auth")
    if auth is None:
        auth = types.ModuleType("korvane.auth")
        monkeypatch.setitem(sys.modules, "korvane.auth", auth)
    monkeypatch.setattr(auth, "authenticate_with_browser", login, raising=False)
    return calls


@pytest.fixture
def service():
    with Signalling() as s:
        yield s


# --- construction ---------------------------------------------------------------

def test_login_runs_only_without_a_user_id(fake_login, monkeypatch, caplog):
    monkeypatch.setattr(korvane.config, "LUMARA_URL", "http://front.example/")
    with caplog.at_level(logging.DEBUG):
        s = WebRTCStreamer("http://sig.example")
    assert s.user_id == "from-login"
    assert fake_login == [("http://front.example/", 8765)]
    assert "Authenticating with lumara..." in [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    for given in ("", "op-1"):
        assert WebRTCStreamer("http://sig.example", user_id=given).user_id == given
    assert len(fake_login) == 1


def test_login_error_passes_out(monkeypatch, fake_login):
    def broken(**kw):
        raise OSError("port busy")

    monkeypatch.setattr(sys.modules["korvane.auth"], "authenticate_with_browser", broken)
    with pytest.raises(OSError, match="port busy"):
        WebRTCStreamer("http://sig.example")


def test_new_streamer_fields():
    cb = lambda c: None  # noqa: E731
    s = WebRTCStreamer("http://sig.example/", on_command=cb, user_id="u")
    assert s.signaling_url == "http://sig.example/"
    assert s.peer_connection is None and s._control_channel is None
    assert s.video_tracks == {}
    assert s._running is False and s._session is None and s._ice_poll_task is None
    assert s._on_command is cb
    assert s._command_queue.qsize() == 0
    assert (s.dataset_name, s.repo_id, s.selected_cameras) == (None, None, [])
    assert s.is_connected is False
    s._repo_id = "seeded"
    assert s.repo_id == "seeded"
    assert korvane.WebRTCStreamer is WebRTCStreamer


def test_track_defaults():
    t = CameraVideoTrack()
    assert (t.camera_name, t.latest_frame, t.kind) == ("cam_", None, "video")


# --- command wait ------------------------------------------------------------------

def test_command_wait_times_out_then_returns_later_commands():
    s = WebRTCStreamer("http://sig.example", user_id="u")

    async def scenario():
        t0 = time.monotonic()
        assert await s.wait_for_command(0.5) is None
        waited = time.monotonic() - t0
        assert 0.45 <= waited < 3
        s._command_queue.put_nowait("start")
        s._command_queue.put_nowait("end_episode")
        assert await s.wait_for_command(0.5) == "start"
        assert await s.wait_for_command(0.5) == "end_episode"

        async def later():
            await asyncio.sleep(0.3)
            s._command_queue.put_nowait("end")

        task = asyncio.ensure_future(later())
        assert await s.wait_for_command() == "end"
        await task

    run(scenario())


def test_cancelled_command_wait_loses_no_command():
    s = WebRTCStreamer("http://sig.example", user_id="u")

    async def scenario():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(s.wait_for_command(), 0.2)
        await asyncio.sleep(0.1)
        s._command_queue.put_nowait("start")
        assert await s.wait_for_command(1) == "start"

    run(scenario())


def test_close_without_connect_twice_and_concurrently():
    s = WebRTCStreamer("http://sig.example", user_id="u")
    s._command_queue.put_nowait("end")

    async def scenario():
        await s.close()
        await asyncio.gather(s.close(), s.close())
        assert await s.wait_for_command(0.1) == "end"

    run(scenario())
    assert s.peer_connection is None and s._running is False


def test_status_before_a_channel_is_dropped(caplog):
    # Without a channel, or with one not open yet, a status is dropped without
    # an error or a complaint in the log; that it never reaches the page later
    # is checked against a real page in test_webrtc_browser.py.
    s = WebRTCStreamer("http://sig.example", user_id="u")
    with caplog.at_level(logging.DEBUG):
        s.send_status("waiting")
        s.send_status("idle", {"episode": 1})

        async def scenario():
            await s.create_peer_connection(["k1"])
            assert s._control_channel.readyState == "connecting"
            s.send_status("waiting")
            assert s._control_channel.readyState == "connecting"
            await s.close()

        run(scenario())
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []


def test_candidate_upload_needs_a_session():
    s = WebRTCStreamer("http://sig.example", user_id="u")
    with pytest.raises(AssertionError):
        run(s._send_candidates_from_sdp("a=candidate:1 1 udp 1 1.2.3.4 5 typ host"))


def this_host():
    """The machine's host name and the IPv4 address it resolves to, each
    "unknown" when it cannot be had."""
    import socket
    name = socket.gethostname()
    try:
        ip = socket.getaddrinfo(name, None, socket.AF_INET)[0][4][0] if name else "unknown"
    except OSError:
        ip = "unknown"
    return name or "unknown", ip


# --- signalling against the stand-in service ------------------------------------------

def test_offer_refused_keeps_peer_connection(service):
    service.offer_status = 201
    s = WebRTCStreamer(service.url, user_id="u")
    with pytest.raises(RuntimeError, match=r"^Failed to send offer: 201$"):
        run(s.connect(["front"]))
    assert s.peer_connection is not None and s._session is not None
    assert list(s.video_tracks) == ["front"]
    assert s._running is False
    run(s.close())
    assert s.peer_connection is None and s._session is None and s.video_tracks == {}


def test_offer_body_and_one_post_per_candidate_line(service):
    """The offer carries the SDP with its candidates; each candidate line is posted
    on its own; the polls encode the user id."""
    user = "op &=x"
    s = WebRTCStreamer(service.url + "/", user_id=user)

    async def scenario():
        task = asyncio.ensure_future(s.connect(["front", "wrist"]))
        await asyncio.to_thread(service.wait_for, lambda: any(p.startswith("//webrtc/answer") for p in service.paths()))
        assert s._running is True and s._ice_poll_task is not None
        await s.close()
        with pytest.raises(RuntimeError, match="Polling stopped before receiving an answer"):
            await task

    t0 = time.monotonic()
    run(scenario())
    assert time.monotonic() - t0 < 15
    with service.lock:
        posts = [(p, b) for (m, p, b) in service.requests if m == "POST"]
        gets = [p for (m, p, b) in service.requests if m == "GET"]
    assert posts[0][0] == "//webrtc/offer"
    offer = posts[0][1]
    assert list(offer) == ["type", "sdp", "userId", "hostname", "ip", "cameraNames"]
    assert offer["type"] == "offer" and offer["userId"] == user
    assert offer["cameraNames"] == ["front", "wrist"]
    assert (offer["hostname"], offer["ip"]) == this_host()
    sdp = offer["sdp"]
    assert sdp.count("m=video") == 2 and "m=application" in sdp
    lines = [ln.strip()[2:] for ln in sdp.split("\n") if ln.strip().startswith("a=candidate:")]
    assert lines, "the offer lists its candidates"
    cand_posts = [b for (p, b) in posts if p == "//webrtc/ice"]
    assert [b["candidate"] for b in cand_posts] == lines
    for b in cand_posts:
        assert list(b) == ["sender", "userId", "candidate", "sdpMid", "sdpMLineIndex"]
        assert b["sender"] == "robot" and b["userId"] == user
        assert isinstance(b["sdpMLineIndex"], int)
    encoded = "userId=op%20%26%3Dx"
    assert any(p == "//webrtc/answer?" + encoded for p in gets)
    assert any(p.startswith("//webrtc/ice?" + encoded + "&receiver=robot&since=0") for p in gets)
    # After close the streamer is in its closed state.
    assert s.peer_connection is None and s._session is None and s._ice_poll_task is None
    assert s.video_tracks == {} and s._running is False


def test_candidate_poll_cursor_and_bad_entries(service):
    """Malformed entries are skipped one by one and the cursor still advances;
    an error status or a reply without "nextSince" keeps the cursor."""
    good = "candidate:1 1 udp 2122260223 10.99.0.2 40000 typ host"
    service.candidate_replies = [
        (200, json.dumps({"candidates": ["junk", {"candidate": 5}, {"candidate": good, "sdpMLineIndex": 0},
                                         {"candidate": "x.local 1"}, {"candidate": "not a candidate"}],
                          "nextSince": "7&z"})),
        (500, "{}"),
        (200, json.dumps({"candidates": []})),
        (200, "not json"),
        (200, json.dumps({"nextSince": 9})),
    ]
    s = WebRTCStreamer(service.url, user_id="u")

    async def scenario():
        task = asyncio.ensure_future(s.connect(["front"]))
        await asyncio.to_thread(service.wait_for, lambda: sum(p.startswith("/webrtc/ice?") for p in service.paths()) >= 7)
        await s.close()
        with pytest.raises(RuntimeError):
            await task

    run(scenario())
    since = [p.split("since=")[1] for p in service.paths("/webrtc/ice?")]
    assert since[:6] == ["0", "7%26z", "7%26z", "7%26z", "7%26z", "9"]


def test_answer_that_cannot_be_applied_closes_the_streamer(service):
    service.answer_reply = (200, json.dumps({"sdp": "v=0\r\nthis is not an answer\r\n", "type": "", "sdpType": "answer"}))
    s = WebRTCStreamer(service.url, user_id="u")
    with pytest.raises(RuntimeError):
        run(s.connect(["front"]))
    assert s.peer_connection is None and s._session is None and s._running is False
    assert s.video_tracks == {}


def test_answer_with_unknown_type_closes_the_streamer(service):
    service.answer_reply = (200, json.dumps({"sdp": "v=0\r\n", "type": "bogus"}))
    s = WebRTCStreamer(service.url, user_id="u")
    with pytest.raises(ValueError):
        run(s.connect([]))
    assert s.peer_connection is None and s._running is False


def test_unreachable_service_fails_the_offer():
    with Signalling() as dead:
        url = dead.url
    s = WebRTCStreamer(url, user_id="u")
    with pytest.raises(RuntimeError, match="^Failed to send offer"):
        run(s.connect([]))
    run(s.close())


# --- peer connection and image hand-over -----------------------------------------------

def test_peer_connection_tracks_and_channel():
    s = WebRTCStreamer("http://sig.example", user_id="u")

    async def scenario():
        await s.create_peer_connection(["k1", "k2", "k3"])
        assert list(s.video_tracks) == ["k1", "k2", "k3"]
        assert [t.camera_name for t in s.video_tracks.values()] == ["k1", "k2", "k3"]
        assert s._control_channel.label == "control"
        assert s._control_channel.readyState == "connecting"
        assert s.peer_connection.connectionState == "new"
        assert s.is_connected is False
        img = image(4, 6)
        s.update_camera_frame("k2", img)
        assert s.video_tracks["k2"].latest_frame is img
        s.update_camera_frame("nope", img)  # no track: dropped
        for bad in (memoryview(bytearray(12)).cast("B", (2, 2, 3, 1)), memoryview(bytearray(8)).cast("B", (2, 4)),
                    b"abc", 5):
            with pytest.raises(ValueError):
                s.update_camera_frame("k1", bad)
        with pytest.raises(ValueError):
            s.update_camera_frame("nope", b"abc")
        await s.close()
        assert s.video_tracks == {}
        s.update_camera_frame("k2", img)
        assert s._control_channel.readyState == "closed"
        s.send_status("idle")  # dropped: the channel is closed

    run(scenario())


def test_closed_peer_connections_leave_no_thread_socket_or_listener_behind():
    """Peer connections made and closed one after another, with and without
    tracks: each close ends the connection's threads (its ICE agent's among
    them) and closes its sockets, so that nothing of it still listens and the
    counts after the eighth close are those after the second."""
    proc = run_python("""
        import asyncio, gc, json, sys
        sys.path.insert(0, %r)
        from proc_counts import counts
        from korvane.webrtc_streamer import WebRTCStreamer

        async def main():
            before = counts()
            seen = []
            for cycle in range(8):
                s = WebRTCStreamer("http://127.0.0.1:9", user_id="u")
                await s.create_peer_connection(["front", "side"][:cycle %% 3])
                await asyncio.sleep(0.2)
                await s.close()
                del s
                gc.collect()
                await asyncio.sleep(0.2)  # a background close finishing
                seen.append(counts())
            print(json.dumps({"before": before, "seen": seen}))

        asyncio.run(main())
    """ % os.path.dirname(os.path.abspath(__file__)), timeout=120)
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    first, last = result["seen"][1], result["seen"][-1]
    assert last["listening"] == result["before"]["listening"], result["seen"]
    for key in ("threads", "fds", "sockets"):
        assert last[key] <= first[key], (key, [c[key] for c in result["seen"]], last["thread_names"])


@pytest.mark.parametrize("rows,width,view,warning", [
    (2, 800_000_000, 4, None),  # a 2x4 view of rows 2.4 GB apart: copied packed, then sent
    (3, 400_000_000, 4, None),  # a 3x4 view of rows 1.2 GB apart: two rows' step is beyond an int
    # Rows longer than an int counts, or wider than VP8 carries: not encoded
    # (warned) and never converted.
    (2, 715_827_883, None, "image is too large to encode"),
    (1, 300_000_000, None, "image is too large to encode"),
    (2, 16_384, None, "image is too large to encode"),
])
def test_images_with_rows_beyond_an_int_do_not_crash_the_media_thread(tmp_path, rows, width, view, warning):
    pytest.importorskip("numpy")
    # A sparse file mapped as the image: gigabytes of zeros that take no memory.
    proc = run_python("""
        import asyncio, logging, numpy as np
        from korvane.webrtc_streamer import WebRTCStreamer
        logging.basicConfig(level=logging.WARNING)
        path = %r
        with open(path, "wb") as f:
            f.truncate(%d * %d * 3)
        img = np.memmap(path, np.uint8, "r", shape=(%d, %d, 3))
        view = %r
        if view is not None:
            img = img[:, :view]

        async def main():
            s = WebRTCStreamer("http://sig.example", user_id="u")
            await s.create_peer_connection(["k"])
            s.update_camera_frame("k", img)
            await asyncio.sleep(0.5)  # a dozen pulls
            await s.close()

        asyncio.run(main())
        print("done")
    """ % (str(tmp_path / "image"), rows, width, rows, width, view), check=False)
    assert proc.returncode == 0 and proc.stdout.strip() == "done", (proc.returncode, proc.stderr[-2000:])
    if warning:
        assert warning in proc.stderr
    else:
        assert "too large" not in proc.stderr


def test_an_image_too_large_to_address_is_refused_before_any_copy():
    np = pytest.importorskip("numpy")
    s = WebRTCStreamer("http://sig.example", user_id="u")

    async def scenario():
        await s.create_peer_connection(["k"])
        # Broadcast views: no memory behind them, but a copy of the first would
        # take 6 GiB, and its width does not fit the encoder's sizes.
        pixel = np.zeros((1, 1, 3), np.uint8)
        for shape in ((1, 2 ** 31, 3), (2 ** 31, 2, 3)):
            with pytest.raises(ValueError, match=r"^image must be at most 2147483647 pixels high and wide"):
                s.update_camera_frame("k", np.broadcast_to(pixel, shape))
        assert s.video_tracks["k"].latest_frame is None
        await s.close()

    run(scenario())


def test_empty_camera_list_still_makes_the_channel():
    s = WebRTCStreamer("http://sig.example", user_id="u")

    async def scenario():
        await s.create_peer_connection([])
        assert s.video_tracks == {} and s._control_channel is not None
        await s.close()

    run(scenario())


def test_awaitables_are_real_coroutines():
    s = WebRTCStreamer("http://sig.example", user_id="u")
    coro = s.close()
    assert asyncio.iscoroutine(coro)
    asyncio.run(coro)

    async def scenario():
        # Tasks take them, and a task's result is the call's.
        task = asyncio.create_task(s.wait_for_command(5))
        await asyncio.sleep(0.05)
        assert not task.done()
        s._command_queue.put_nowait("start")
        assert await task == "start"
        pending = s.wait_for_command(1)
        assert type(pending) is type(coro) and hasattr(pending, "send") and hasattr(pending, "throw")
        assert await pending is None

    run(scenario())
    assert korvane.WebRTCStreamer is webrtc_streamer.WebRTCStreamer is sys.modules["korvane.webrtc_streamer"].WebRTCStreamer


def test_frame_pulls_take_the_newest_image():
    t = CameraVideoTrack("front")

    async def scenario():
        first = await t.recv()
        assert (first.width, first.height, first.format, first.pts) == (640, 480, "rgb24", 0)
        assert first.image.shape == (480, 640, 3) and not any(first.image.tobytes())
        a, b = image(2, 3, 1), image(4, 5, 2)
        t.update_frame(a)
        t.update_frame(b)
        second = await t.recv()
        third = await t.recv()
        assert second.image is b and third.image is b and (second.width, second.height) == (5, 4)
        assert 0 < second.pts < third.pts
        assert second.time_base == third.time_base and second.time_base.denominator == 90000

    run(scenario())


def test_a_pull_takes_the_image_handed_over_while_it_waited_for_its_tick():
    """The pull waits for its tick only, then takes the newest image: one handed
    over during that wait goes out; a pull with nothing new sends the last image
    again at its own tick, without waiting for a new one."""
    t = CameraVideoTrack("front")
    a, b, c = image(2, 2, 1), image(2, 2, 2), image(2, 2, 3)

    async def scenario():
        t.update_frame(a)
        first = await t.recv()  # the first tick is at once
        assert first.image is a
        pending = asyncio.ensure_future(t.recv())
        await asyncio.sleep(0)
        assert not pending.done()
        t.update_frame(b)
        t.update_frame(c)
        second = await pending
        assert second.image is c
        third = await asyncio.wait_for(t.recv(), 1)
        assert third.image is c
        assert (second.pts - first.pts, third.pts - second.pts) == (3000, 3000)

    run(scenario())


def test_turn_credentials_are_used_quietly(service, monkeypatch, caplog):
    """TURN credentials with special characters are accepted by the stack (they
    are percent-encoded in its URI) and never appear in the log."""
    monkeypatch.setattr(korvane.config, "TURN_USERNAME", "op@site:1")
    monkeypatch.setattr(korvane.config, "TURN_CREDENTIAL", "s3cr&t/pa ss")
    service.offer_status = 503
    s = WebRTCStreamer(service.url, user_id="u")
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(RuntimeError, match="^Failed to send offer: 503$"):
            run(s.connect(["front"]), timeout=20)
        run(s.close())
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert "s3cr" not in text and "op@site" not in text
    assert "TURN server entry was not accepted" not in text
