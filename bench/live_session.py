"""A live OrvexSession for the teleop benchmark: headless Chromium answers
through the stand-in signalling service (tests/peers), frames go to the Node
Flight server, which only counts them. The peers and their Python drivers run
in a process of their own (live_peers.py), so that no thread of theirs shares
the benchmark's GIL. Run inside scripts/in-netns.sh.

Also what the live benchmarks share: the helper process speaking JSON lines
(Peers), connecting a WebRTCStreamer, and the percentile of a list."""
import asyncio
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class Peers:
    """A helper process speaking JSON lines, by default the live_peers.py one
    (argv: another command to start); one request at a time, answered in
    order."""

    def __init__(self, argv=None):
        if argv is None:
            argv = [sys.executable, os.path.join(HERE, "live_peers.py")]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.info = self._read()

    def _read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the test peers' process ended (exit status %s)" % self.proc.wait())
        msg = json.loads(line)
        if "error" in msg:
            raise RuntimeError("test peers: " + msg["error"])
        return msg

    def call(self, op, **fields):
        self.proc.stdin.write(json.dumps(dict(fields, op=op)) + "\n")
        self.proc.stdin.flush()
        return self._read().get("result")

    def close(self):
        try:
            self.call("close")
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def percentile(values, q, empty=None):
    """The q-th percentile of values (the nearest rank), or `empty` for none."""
    values = sorted(values)
    if not values:
        return empty
    k = min(len(values) - 1, max(0, int(round(q / 100.0 * (len(values) - 1)))))
    return values[k]


def connect_streamer(streamer, names, timeout=30):
    """Connects a WebRTCStreamer with these track names and waits until the
    page's answer made it connected."""

    async def connect():
        await streamer.connect(names)
        deadline = time.monotonic() + timeout
        while not streamer.is_connected:
            if time.monotonic() > deadline:
                raise RuntimeError("the streamer did not connect within %d s" % timeout)
            await asyncio.sleep(0.05)

    asyncio.run(connect())


def live_session(camera_keys, fps=30):
    import korvane
    from korvane import OrvexSession

    peers = Peers()
    try:
        korvane.config.ORVEX_GRPC_SERVER = peers.info["flight_location"]
        service_url = peers.info["service_url"]
        peers.call("start_operator", user_id="bench")
        session = OrvexSession(list(camera_keys), repo_id="teleoperation", robot_type="so101_follower", fps=fps,
                               server_url=service_url, user_id="bench")
        if not session.connect(timeout=30):
            raise RuntimeError("the page did not connect")
        decoded_at_start = [s.get("framesDecoded", 0) for s in peers.call("video_stats")]
    except BaseException:
        peers.close()
        raise

    def cleanup():
        """Closes everything; returns what reached the peers: the uploads the
        Flight server finished (the close waits for the last one) and the
        frames the page decoded per track, in total and during the run."""
        try:
            stats = peers.call("video_stats")
            session.close(export=False)
            puts = peers.call("flight_stats")
        finally:
            peers.close()
        decoded = [s.get("framesDecoded", 0) for s in stats]
        return {"uploads_delivered": puts.get("puts"), "upload_bytes": puts.get("bytes"),
                "page_frames_decoded": decoded,
                "page_frames_decoded_in_run": [b - a for a, b in zip(decoded_at_start, decoded)],
                "page_frame_sizes": [[s.get("frameWidth"), s.get("frameHeight")] for s in stats]}

    return session, cleanup
