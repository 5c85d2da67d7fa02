"""The live link against a real operator page: headless Chromium on the plain
RTCPeerConnection API, signalling through the stand-in service, all inside the
test network namespace."""
import asyncio
import json
import logging
import sys
import threading
import time

import pytest

from conftest import PEERS

sys.path.insert(0, PEERS)
from signalling import Signalling  # noqa: E402

from korvane.webrtc_streamer import WebRTCStreamer  # noqa: E402


@pytest.fixture
def service():
    with Signalling() as s:
        yield s


def camera_image(h, w, seed=0):
    """A camera-like H x W x 3 image (gradients and blocks), without numpy."""
    row = bytearray()
    data = bytearray()
    for y in range(h):
        row = bytes(
            v
            for x in range(w)
            for v in ((x * 255 // w + seed) % 256, (y * 255 // h) % 256, ((x // 16 + y // 16) * 40 + seed) % 256)
        )
        data += row
    return memoryview(data).cast("B", (h, w, 3))


async def eventually(check, timeout, interval=0.2):
    """Polls check() until it returns a true value; returns it."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("condition not met within %ss" % timeout)
        await asyncio.sleep(interval)


async def open_link(service, browser, streamer, names):
    page = await asyncio.to_thread(browser.open, service.url + "/operator.html")
    await asyncio.to_thread(page.eval, "startOperator(%s); 0" % json.dumps(streamer.user_id))
    await asyncio.wait_for(streamer.connect(names), 30)
    await eventually(lambda: streamer.is_connected, 20)
    return page


def test_video_commands_and_status_reach_the_page(service, browser, caplog):
    names = ["front", "wrist", "top"]
    received = []
    s = WebRTCStreamer(service.url, on_command=received.append, user_id="op-1")

    async def scenario():
        page = await open_link(service, browser, s, names)
        ev = lambda expr: asyncio.to_thread(page.eval, expr)  # noqa: E731

        # Every track decodes; the first has had no image yet and sends black 640x480.
        s.update_camera_frame("wrist", camera_image(240, 320, seed=3))
        s.update_camera_frame("top", camera_image(120, 160, seed=9))

        async def sizes():
            stats = await ev("videoStats()")
            return [(st["frameWidth"], st["frameHeight"]) for st in stats if st["framesDecoded"] > 0]

        expected = [(640, 480), (320, 240), (160, 120)]
        deadline = time.monotonic() + 20
        while await sizes() != expected:
            assert time.monotonic() < deadline, await ev("videoStats()")
            await asyncio.sleep(0.3)

        # A new image size on a running track.
        s.update_camera_frame("wrist", camera_image(360, 640, seed=5))
        deadline = time.monotonic() + 20
        while (await sizes())[1:2] != [(640, 360)]:
            assert time.monotonic() < deadline, await ev("videoStats()")
            await asyncio.sleep(0.3)

        # The first message on the channel names the cameras.
        messages = await ev("state.messages")
        assert messages[0] == '{"type": "camera_names", "names": ["front", "wrist", "top"]}'

        # Commands come out in order, each with its stored value.
        for msg in (
            {"command": "select_cameras", "selected": ["wrist", "front"]},
            {"command": "start", "repoId": "me/ds"},
            "not json\n",
            {"command": ""},
            {"command": "end_episode", "datasetName": "ignored"},
        ):
            await ev("send(%s)" % json.dumps(msg))
        assert await s.wait_for_command(10) == "select_cameras"
        assert await s.wait_for_command(10) == "start"
        assert s.selected_cameras == ["wrist", "front"] and s.repo_id == "me/ds"
        assert await s.wait_for_command(10) == "end_episode"
        assert s.dataset_name is None
        await ev("send(%s)" % json.dumps({"command": "end", "datasetName": "d\u00e9mo"}))
        assert await s.wait_for_command(10) == "end"
        assert s.dataset_name == "d\u00e9mo"
        assert await s.wait_for_command(0.3) is None
        assert received == ["select_cameras", "start", "end_episode", "end"]

        # A status reaches the page in json.dumps form.
        s.send_status("idle", {"episode": 2, "completed": True, "status": "recording", "names": ["a"],
                               "note": "caf\u00e9"})
        got = await eventually(lambda: page.eval("state.messages.length >= 2 && state.messages[1]"), 10)
        assert got == '{"status": "recording", "episode": 2, "completed": true, "names": ["a"], "note": "caf\\u00e9"}'

        # The page goes away: noticed within about ten seconds, and the streamer closes itself.
        t0 = time.monotonic()
        await asyncio.to_thread(page.close)
        await eventually(lambda: s.peer_connection is None, 15)
        assert time.monotonic() - t0 < 10
        assert s.is_connected is False and s.video_tracks == {} and s._running is False
        s.send_status("idle")  # dropped quietly
        await s.close()
        await s.close()
        # What the browser sent stays readable after close.
        assert (s.repo_id, s.dataset_name, s.selected_cameras) == ("me/ds", "d\u00e9mo", ["wrist", "front"])

    with caplog.at_level(logging.DEBUG):
        asyncio.run(asyncio.wait_for(scenario(), 120))
    lines = [r.getMessage() for r in caplog.records]
    assert "Invalid control message: not json\\n" in lines
    assert "WebRTC control channel opened" in lines
    assert "WebRTC control: received command 'start'" in lines
    assert "Repo ID set to: me/ds" in lines
    assert "Selected cameras set to: ['wrist', 'front']" in lines
    assert "WebRTC: connected" in lines and "WebRTC: failed" in lines


def test_no_cameras_and_closing_from_our_side(service, browser):
    """A link without video: the channel opens, no camera-names message is sent,
    a status sent before the channel opens never reaches the page, and our
    close ends the link for the page."""
    s = WebRTCStreamer(service.url, user_id="op-2")
    s.send_status("before-any-channel")  # dropped, never queued

    async def scenario():
        # The page's answer is held back at the service, so that our channel
        # stays "connecting" until the test lets the link come up.
        service.answer_reply = (404, '{"error": "no answer"}')
        page = await asyncio.to_thread(browser.open, service.url + "/operator.html")
        await asyncio.to_thread(page.eval, "startOperator(%s); 0" % json.dumps(s.user_id))
        connecting = asyncio.ensure_future(s.connect([]))
        await asyncio.to_thread(service.wait_for, lambda: s.user_id in service.answers)
        assert s._control_channel.readyState == "connecting" and not connecting.done()
        s.send_status("channel-not-open")  # dropped too
        service.answer_reply = None
        await asyncio.wait_for(connecting, 30)
        await eventually(lambda: s.is_connected, 20)
        assert s._control_channel.readyState == "open"
        s.send_status("waiting")
        # The channel keeps order: a status kept from before it opened would
        # arrive ahead of this one.
        await eventually(lambda: page.eval("state.messages.length") >= 1, 10)
        assert await asyncio.to_thread(page.eval, "state.messages") == ['{"status": "waiting"}']
        await asyncio.gather(s.close(), s.close())
        assert s.peer_connection is None and s.is_connected is False
        assert s._control_channel.readyState == "closed"
        await asyncio.to_thread(page.close)

    asyncio.run(asyncio.wait_for(scenario(), 90))


# The page's own receive statistics of its video track, and a keyframe request
# sent from it: a receiver transform's sendKeyFrameRequest, which Chromium
# sends to us as RTCP feedback (PLI).
KEYFRAME_HELPERS = """
window.keyframeStats = async () => {
  let out = null;
  (await state.pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      out = {keyframes: s.keyFramesDecoded || 0, decoded: s.framesDecoded || 0, pli: s.pliCount || 0, fir: s.firCount || 0};
    }
  });
  return out;
};
window.requestKeyFrame = async () => {
  const src = 'onrtctransform = (e) => { const t = e.transformer; t.readable.pipeTo(t.writable); ' +
      't.sendKeyFrameRequest().then(() => postMessage("sent"), (err) => postMessage("failed: " + err)); };';
  const worker = new Worker(URL.createObjectURL(new Blob([src], {type: 'text/javascript'})));
  const reply = new Promise((resolve) => { worker.onmessage = (m) => resolve(m.data); });
  const receiver = state.pc.getReceivers().find((r) => r.track && r.track.kind === 'video');
  receiver.transform = new RTCRtpScriptTransform(worker, {});
  return await reply;
};
0
"""


def test_keyframes_come_at_the_start_and_when_the_browser_asks(service, browser):
    """The first frame is a keyframe and no timer adds more (each would make the
    browser hold every frame longer); the browser's request for one (PLI) gets
    one. The page takes up our request to show frames without a playout delay."""
    s = WebRTCStreamer(service.url, user_id="op-kf")

    async def scenario():
        page = await open_link(service, browser, s, ["front"])
        ev = lambda expr: asyncio.to_thread(page.eval, expr)  # noqa: E731
        await ev(KEYFRAME_HELPERS)
        delay = "a=extmap:1 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"
        assert delay in (await ev("state.offer.sdp")).splitlines()
        assert delay in (await ev("state.pc.localDescription.sdp")).splitlines()  # the answer
        s.update_camera_frame("front", camera_image(120, 160, seed=4))
        stats = await eventually(lambda: (lambda st: st if st and st["decoded"] >= 30 else None)(
            page.eval("keyframeStats()")), 20)
        # Frames keep coming for three seconds: still no keyframe but the first two
        # (the black picture's and the camera image's, a new size).
        await asyncio.sleep(3)
        before = await ev("keyframeStats()")
        assert before["decoded"] >= stats["decoded"] + 60
        assert before["keyframes"] == stats["keyframes"] <= 2, before
        assert await ev("requestKeyFrame()") == "sent"
        after = await eventually(lambda: (lambda st: st if st["keyframes"] > before["keyframes"] else None)(
            page.eval("keyframeStats()")), 10)
        assert after["pli"] + after["fir"] > before["pli"] + before["fir"]
        await s.close()
        await asyncio.to_thread(page.close)

    asyncio.run(asyncio.wait_for(scenario(), 90))


def test_an_image_too_large_to_send_leaves_the_track_running(service, browser, caplog):
    """A picture wider than VP8 carries is not sent (warned once per size): the page
    keeps the last picture, and the next image of a size that can be sent
    comes through."""
    s = WebRTCStreamer(service.url, user_id="op-wide")

    async def scenario():
        page = await open_link(service, browser, s, ["front"])
        ev = lambda expr: asyncio.to_thread(page.eval, expr)  # noqa: E731

        async def shows(size):
            await eventually(lambda: (lambda st: st and (st[0]["frameWidth"], st[0]["frameHeight"]) == size)(
                page.eval("videoStats()")), 20)
            return (await ev("videoStats()"))[0]["framesDecoded"]

        s.update_camera_frame("front", camera_image(120, 160, seed=1))
        await shows((160, 120))
        wide = camera_image(2, 16384, seed=2)
        tall = camera_image(16384, 2, seed=4)
        # Each size too large is warned of once, however often it comes back.
        for image in (wide, camera_image(240, 320, seed=3), wide, tall, wide, tall):
            s.update_camera_frame("front", image)
            await asyncio.sleep(0.3)
        s.update_camera_frame("front", camera_image(240, 320, seed=3))
        decoded = await shows((320, 240))
        await asyncio.sleep(1)
        assert (await ev("videoStats()"))[0]["framesDecoded"] >= decoded + 20
        await s.close()
        await asyncio.to_thread(page.close)

    with caplog.at_level(logging.WARNING):
        asyncio.run(asyncio.wait_for(scenario(), 90))
    warned = [r.getMessage() for r in caplog.records if "too large to encode" in r.getMessage()]
    assert warned == ["WebRTC: a %s image is too large to encode; the track keeps its last picture" % size
                      for size in ("16384x2", "2x16384")]


# The page's receive figures of its video track: frames decoded and dropped,
# and the time the frames emitted so far spent in the jitter buffer.
DELAY_HELPERS = """
window.delayStats = async () => {
  let out = null;
  (await state.pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      out = {decoded: s.framesDecoded || 0, dropped: s.framesDropped || 0,
             held: s.jitterBufferDelay || 0, emitted: s.jitterBufferEmittedCount || 0};
    }
  });
  return out;
};
0
"""


@pytest.mark.parametrize("camera_fps", [50.0, 30.5])
def test_a_camera_off_the_track_rate_keeps_the_picture_fresh(service, browser, camera_fps):
    """Images handed over faster or slower than the track's 30 frames a second:
    the track still sends 30 a second, the page decodes them all, and the time
    each frame waits at the page does not grow (time stamps that ran ahead of
    the frames made the browser hold every frame longer and longer)."""
    s = WebRTCStreamer(service.url, user_id="op-rate")
    images = [camera_image(120, 160, seed=k) for k in range(3)]
    stop = threading.Event()

    def camera():
        n = 0
        start = time.monotonic()
        while not stop.is_set():
            s.update_camera_frame("front", images[n % len(images)])
            n += 1
            time.sleep(max(0.0, start + n / camera_fps - time.monotonic()))

    async def scenario():
        page = await open_link(service, browser, s, ["front"])
        ev = lambda expr: asyncio.to_thread(page.eval, expr)  # noqa: E731
        await ev(DELAY_HELPERS)
        feeder = threading.Thread(target=camera, daemon=True)
        feeder.start()
        try:
            await asyncio.sleep(3)
            marks = []
            for _ in range(3):
                marks.append((time.monotonic(), await ev("delayStats()")))
                await asyncio.sleep(6)
            marks.append((time.monotonic(), await ev("delayStats()")))
        finally:
            stop.set()
            feeder.join()
        windows = []
        for (t0, a), (t1, b) in zip(marks, marks[1:]):
            emitted = b["emitted"] - a["emitted"]
            windows.append({"decoded_per_s": (b["decoded"] - a["decoded"]) / (t1 - t0),
                            "held_ms": 1000 * (b["held"] - a["held"]) / max(emitted, 1),
                            "dropped": b["dropped"] - a["dropped"]})
        first, last = windows[0], windows[-1]
        assert all(w["decoded_per_s"] >= 28 for w in windows), windows
        assert last["held_ms"] <= 60 and last["held_ms"] <= first["held_ms"] + 20, windows
        await s.close()
        await asyncio.to_thread(page.close)

    asyncio.run(asyncio.wait_for(scenario(), 90))


def test_the_page_shows_the_images_colours_where_they_are(service, browser):
    """Before the first image the page shows black; then an image of odd size,
    its rows further apart than its width (a view cut out of a wider array),
    reaches the page with each colour where it was: the channel order, the row
    stride, the chroma planes of an odd size and the colour range are all the
    camera's."""
    np = pytest.importorskip("numpy")
    colours = [[(255, 0, 0), (0, 255, 0), (0, 0, 255)],
               [(255, 255, 255), (0, 0, 0), (128, 128, 128)],
               [(255, 200, 0), (0, 160, 255), (200, 40, 160)]]
    h, w = 121, 161
    ch, cw = h // 3, w // 3  # 3 x 3 cells; the last row and column a pixel or two more
    wide = np.zeros((h, w + 9, 3), np.uint8)
    centres = []
    for r, row in enumerate(colours):
        for c, colour in enumerate(row):
            y0, x0 = r * ch, c * cw
            wide[y0:(h if r == 2 else y0 + ch), x0:(w if c == 2 else x0 + cw)] = colour
            centres.append((x0 + cw // 2, y0 + ch // 2))
    image = wide[:, :w]
    assert image.strides[0] == (w + 9) * 3
    s = WebRTCStreamer(service.url, user_id="op-colours")

    async def scenario():
        page = await open_link(service, browser, s, ["front"])
        black = await eventually(lambda: page.eval("videoPixels(0, [[320, 240], [5, 470]])"), 20)
        assert black["width"] == 640 and all(max(p) <= 16 for p in black["pixels"]), black
        s.update_camera_frame("front", image)
        shown = await eventually(lambda: (lambda p: p if p and p["width"] == w else None)(
            page.eval("videoPixels(0, %s)" % json.dumps(centres))), 20)
        assert shown["height"] == h
        expected = [colour for row in colours for colour in row]
        for got, want in zip(shown["pixels"], expected):
            assert max(abs(a - b) for a, b in zip(got, want)) <= 16, "%r" % list(zip(shown["pixels"], expected))
        await s.close()
        await asyncio.to_thread(page.close)

    asyncio.run(asyncio.wait_for(scenario(), 60))
