"""A whole browser session end to end: headless Chromium answers through the
stand-in signalling service, frames go to the Node Flight server, the session
calls to the same service; all inside the test network namespace."""
import asyncio
import json
import sys
import time

import pytest


import korvane  # noqa: E402
from korvane import OrvexSession  # noqa: E402

np = pytest.importorskip("numpy")

CAMS = ["observation.images.cam_front", "observation.images.cam_wrist"]


def camera_image(h, w, seed):
    y, x = np.mgrid[0:h, 0:w]
    img = np.stack([(x * 255 // w + seed) % 256, (y * 255 // h) % 256, ((x // 16 + y // 16) * 40) % 256], axis=-1)
    return img.astype(np.uint8)


def wait_until(check, timeout, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        assert time.monotonic() < deadline, "condition not met within %ss" % timeout
        time.sleep(interval)


def open_page(service, browser, user_id):
    page = browser.open(service.url + "/operator.html")
    page.eval("startOperator(%s); 0" % json.dumps(user_id))
    return page


def session_posts(service, path):
    return [body for (method, p, body) in service.requests if method == "POST" and p == path]


def test_blocking_session_with_a_real_page(service, browser, flight):
    s = OrvexSession(CAMS, repo_id="teleoperation", robot_type="so101_follower", fps=30,
                     server_url=service.url, user_id="op-7")
    page = open_page(service, browser, "op-7")
    assert s.connect(timeout=30) is True
    assert s.is_connected
    messages = wait_until(lambda: page.eval("state.messages.length >= 2 && state.messages"), 10)
    assert json.loads(messages[0]) == {"type": "camera_names", "names": CAMS}
    assert messages[1] == '{"status": "waiting"}'

    # Status messages go through the loop thread, in call order.
    s.send_status("recording", {"episode": 0, "cameras": ["x"], "name": "d\u00e9mo"})
    s.send_status("idle")
    wait_until(lambda: page.eval("state.messages.length >= 4"), 10)
    assert page.eval("state.messages.slice(2, 4)") == [
        '{"status": "recording", "episode": 0, "cameras": ["x"], "name": "d\\u00e9mo"}', '{"status": "idle"}']

    # Commands from the page, in order, with their stored values.
    page.eval('send({"command": "select_cameras", "selected": ["%s"]}); 0' % CAMS[1])
    page.eval('send({"command": "start", "repoId": "me/ds"}); 0')
    got = []
    deadline = time.monotonic() + 10
    while len(got) < 2 and time.monotonic() < deadline:
        c = s.wait_for_command(0.01)
        if c is not None:
            got.append(c)
    assert got == ["select_cameras", "start"]
    assert s.get_camera_selection() == [CAMS[1]] and s.repo_id == "me/ds"

    # Frames handed to update_frame are decoded by the page at their size.
    front, wrist = camera_image(240, 320, 1), camera_image(120, 160, 2)
    s.update_frame(CAMS[0], front)
    s.update_frame(CAMS[1], wrist)

    def decoded():
        stats = page.eval("videoStats()")
        sizes = [(st["frameWidth"], st["frameHeight"]) for st in stats if st["framesDecoded"] > 0]
        return sizes == [(320, 240), (160, 120)]
    wait_until(decoded, 20, 0.3)

    # Logged frames reach the Flight server; the episode end follows them.
    for i in range(4):
        obs = {CAMS[0]: front, CAMS[1]: wrist, "state": np.arange(3, dtype=np.float32), "timestamp": i / 30}
        s.log_frame(obs, [0.1, 0.2, 0.3], episode_end=(i == 3))
    assert s.end_episode() is True
    puts = flight.wait_puts(4)
    assert all(p["values"]["user_id"] == ["op-7"] for p in puts)
    assert puts[-1]["values"]["fps"] == [30] and puts[-1]["values"]["robot_type"] == ["so101_follower"]
    assert session_posts(service, "/sessions/episodes/end") == [{"userId": "op-7", "repoId": "teleoperation"}]
    assert (s.episode_index, s.episode_frame_count, s.total_frame_count) == (1, 0, 4)

    # "end" with a dataset name names the export.
    page.eval('send({"command": "end", "datasetName": "my-set"}); 0')
    assert wait_until(lambda: s.wait_for_command(0.01), 10) == "end"
    assert s.dataset_name == "my-set"
    s.close(export=True)
    assert session_posts(service, "/sessions/end") == [
        {"userId": "op-7", "repoId": "my-set", "robotType": "so101_follower", "fps": 30}]
    assert not s.is_connected and s._thread is None
    page.close()


def test_awaitable_forms_under_asyncio_run(service, browser):
    s = OrvexSession(CAMS[:1], server_url=service.url, user_id="op-8")
    page = open_page(service, browser, "op-8")

    async def main():
        assert await s.connect(timeout=30, blocking=False) is True
        await asyncio.to_thread(page.eval, 'send({"command": "start"}); 0')
        assert await s.wait_for_command(10, blocking=False) == "start"
        assert await s.wait_for_command(0.2, blocking=False) is None
        await s.close(export=False, blocking=False)

    asyncio.run(main())
    assert not s.is_connected
    assert s._thread is None  # the awaitable forms never start the private loop
    page.close()


def test_closed_page_ends_the_link(service, browser):
    s = OrvexSession(CAMS[:1], server_url=service.url, user_id="op-9")
    page = open_page(service, browser, "op-9")
    assert s.connect(timeout=30) is True
    page.close()
    t0 = time.monotonic()
    wait_until(lambda: not s.is_connected, 15)
    assert time.monotonic() - t0 < 12
    assert s.wait_for_command(0.05) is None
    s.close(export=False)
