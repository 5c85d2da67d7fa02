"""Outside input that is nested too deeply or too long never takes down the
process that drives the arms: control messages from a real page, replies of
the hosted service."""
import json
import queue
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import PEERS, free_port, python_env

sys.path.insert(0, PEERS)
from signalling import Signalling  # noqa: E402

LEVELS = 30000

# The robot side: connects, then prints every command with what it stored.
ROBOT = textwrap.dedent("""
    import asyncio, json, logging, os, sys
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr, format="%(levelname)s %(message)s")
    from korvane.webrtc_streamer import WebRTCStreamer

    async def main():
        s = WebRTCStreamer(sys.argv[1], user_id=sys.argv[2])
        await asyncio.wait_for(s.connect(["front"]), 30)
        while not s.is_connected:
            await asyncio.sleep(0.1)
        print(json.dumps({"connected": True}), flush=True)
        while True:
            command = await s.wait_for_command(60)
            print(json.dumps({"command": command, "repo_id": s.repo_id, "selected": s.selected_cameras}), flush=True)
            if command in (None, "stop"):
                break
        await s.close()
        print(json.dumps({"closed": True}), flush=True)

    asyncio.run(main())
    # Only the link is under test: leave without the interpreter's shutdown.
    os._exit(0)
""")


@pytest.fixture
def signalling():
    with Signalling() as s:
        yield s


class Robot:
    def __init__(self, url, user_id):
        self.proc = subprocess.Popen([sys.executable, "-c", ROBOT, url, user_id], env=python_env(),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def next(self, timeout):
        try:
            msg = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("robot said nothing in %ss; stderr:\n%s" % (timeout, self.log()[-3000:]))
        assert msg is not None, "robot ended (%s):\n%s" % (self.proc.wait(), self.log()[-3000:])
        return msg

    def log(self):
        return "".join(self.stderr)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def eventually(check, timeout, interval=0.2):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, "condition not met within %ss" % timeout
        time.sleep(interval)


def test_deep_control_messages_are_dropped_and_the_link_goes_on(signalling, browser):
    page = browser.open(signalling.url + "/operator.html")
    page.eval("startOperator('op-deep'); 0")
    robot = Robot(signalling.url, "op-deep")
    try:
        assert robot.next(60) == {"connected": True}
        eventually(lambda: page.eval("!!state.channel && state.channel.readyState === 'open'"), 20)

        opened, closed = "'['.repeat(%d)" % LEVELS, "']'.repeat(%d)" % LEVELS
        deep = [
            # a stored value, a command that is not text, a stored list
            "'{\"command\": \"start\", \"repoId\": ' + %s + %s + '}'" % (opened, closed),
            "'{\"command\": ' + %s + '1' + %s + '}'" % (opened, closed),
            "'{\"command\": \"select_cameras\", \"selected\": ' + %s + %s + '}'" % (opened, closed),
        ]
        for text in deep:
            assert page.eval("send(%s)" % text) is True
        page.eval("send(%s)" % json.dumps({"command": "start", "repoId": "me/ds"}))
        # The deep messages stored nothing and queued nothing; the next command arrives.
        assert robot.next(30) == {"command": "start", "repo_id": "me/ds", "selected": []}
        assert robot.proc.poll() is None

        page.eval("send(%s)" % json.dumps({"command": "stop"}))
        assert robot.next(30)["command"] == "stop"
        assert robot.next(30) == {"closed": True}
        assert robot.proc.wait(30) == 0, robot.log()[-3000:]
    finally:
        robot.close()
        page.close()

    warnings = [line for line in robot.log().splitlines() if line.startswith("WARNING Invalid control message: ")]
    assert len(warnings) == 3, robot.log()[-3000:]
    assert warnings[0].startswith('WARNING Invalid control message: {"command": "start", "repoId": [[[')
    assert warnings[1].startswith('WARNING Invalid control message: {"command": [[[')


@pytest.mark.portable
@pytest.mark.parametrize("body,why", [
    (b'{"episodeIndex": ' + b"[" * 100000 + b"]" * 100000 + b"}", "reply is not JSON: JSON text nested deeper than 64"),
    (b'{"episodeIndex": "' + b"x" * (2 << 20) + b'"}', "reply body longer than 1048576 bytes"),
], ids=["too_deep", "too_long"])
def test_service_reply_too_deep_or_too_long_is_a_failed_request(http, make_client, capsys, body, why):
    http.reply("/sessions/episodes/end", body=body)
    client = make_client("127.0.0.1:%d" % free_port())
    assert client.end_episode(http.url) is False
    assert client.end_episode(http.url) is False  # and again: nothing was left behind
    out = capsys.readouterr().out.splitlines()
    assert out == [out[0]] * 2 and out[0].startswith("[gRPC Client] Failed to end episode: " + why), out[:1]
