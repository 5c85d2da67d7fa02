"""Uploads when the recording server (the Node Flight peer, a process of its
own here) is killed and started again, or stops reading."""
import signal
import time

import pytest

np = pytest.importorskip("numpy")

from flight_peer import FlightPeer, Lines, rss_mib, values  # noqa: E402

from korvane.grpc_client import OrvexGrpcClient  # noqa: E402

STATE = np.zeros(6, np.float32)
FPS = 30.0


def log_frames(client, seconds, first, make_obs, rate=FPS, each=None):
    """Logs frames numbered from `first` at `rate` for `seconds`; returns
    [(time logged, number)] and the longest log_robot_data call."""
    start = time.monotonic()
    logged, slowest = [], 0.0
    n = 0
    while n / rate < seconds:
        delay = start + n / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        t = time.monotonic()
        client.log_robot_data(make_obs(float(first + n)), [0.0] * 6)
        slowest = max(slowest, time.monotonic() - t)
        logged.append((t, float(first + n)))
        if each:
            each()
        n += 1
    return logged, slowest


def small_frame(ts):
    return {"timestamp": ts, "observation.images.front": np.zeros((48, 64, 3), np.uint8), "state": STATE}


# --- a recording server that is killed and listens again on its port -------------------

def test_uploads_resume_soon_after_the_server_listens_again():
    peer = FlightPeer()
    port = peer.port
    client = OrvexGrpcClient(peer.location)
    lines = Lines()
    try:
        with lines:
            before, _ = log_frames(client, 1.0, 0, small_frame)
            client.wait_pending(10)
            peer.kill()
            # Down for a while, so that a back-off that grows would by now
            # wait seconds between connection attempts.
            down, _ = log_frames(client, 6.0, len(before), small_frame)
            old, peer = peer, FlightPeer(port=port)
            listening = time.monotonic()
            after, _ = log_frames(client, 5.0, len(before) + len(down), small_frame)
            client.shutdown()
    finally:
        peer.close()
    got = {values(p)["timestamp"] for p in old.puts + peer.puts}
    assert {ts for _, ts in before} <= got
    back = [(t, ts) for t, ts in after if ts in got]
    assert back, "nothing arrived after the server listened again"
    # Back within about a second (with a margin for a loaded machine) ...
    assert back[0][0] - listening < 2.5, back[0][0] - listening
    # ... and from then on every frame arrives.
    assert [ts for t, ts in after if t >= back[0][0]] == [ts for _, ts in back]
    # Each lost frame printed its line and was not sent again.
    lost = len(before) + len(down) + len(after) - len(got)
    assert len(lines.starting("Flight error: ")) == lost > 0
    assert len(old.puts) + len(peer.puts) == len(got)


# --- a recording server that stops reading ----------------------------------------------

def test_stalled_server_keeps_the_backlog_bounded():
    limit = 6 << 20
    rng = np.random.default_rng(3)
    # Noise: each frame's JPEG file is some 400 KB, so an unbounded backlog
    # would grow by tens of MiB during the stall.
    cameras = [rng.integers(0, 256, size=(480, 640, 3), dtype=np.uint8) for _ in range(4)]

    def noisy_frame(ts):
        return {"timestamp": ts, "observation.images.front": cameras[int(ts) % 4], "state": STATE}

    peer = FlightPeer()
    peer.set(brief=True)
    client = OrvexGrpcClient(peer.location)
    client._backlog_limit = limit
    assert client._backlog_limit == limit
    peak = [0.0]

    def sample():
        peak[0] = max(peak[0], rss_mib())

    lines = Lines()
    try:
        with lines:
            warm, _ = log_frames(client, 0.5, 0, noisy_frame, rate=100)
            client.wait_pending(10)
            base = rss_mib()
            peer.signal(signal.SIGSTOP)
            try:
                stalled, slowest = log_frames(client, 3.0, len(warm), noisy_frame, rate=100, each=sample)
            finally:
                peer.signal(signal.SIGCONT)
            resumed = time.monotonic()
            client.wait_pending(30)
            later, _ = log_frames(client, 0.5, len(warm) + len(stalled), noisy_frame, rate=20)
            client.shutdown()
        stats = peer.stats()
    finally:
        peer.close()
    got = {values(p)["timestamp"] for p in peer.puts}
    dropped = lines.starting("Error sending data: ")
    # The frames that did not fit were dropped at once, each with its line ...
    assert dropped and all("frame dropped" in line and "limit" in line for _, line in dropped), dropped[:3]
    assert all(t < resumed for t, _ in dropped), [(t - resumed, line) for t, line in dropped if t >= resumed][:3]
    assert len(got) + len(dropped) == len(warm) + len(stalled) + len(later) == stats["puts"] + len(dropped)
    assert not lines.starting("Flight error: ")
    # ... the caller never waited on the stalled server ...
    assert slowest < 0.25, slowest
    # ... the process stayed within the limit (and some room for the allocator) ...
    assert peak[0] - base < (limit >> 20) + 24, (base, peak[0])
    # ... and once the backlog drained every frame arrived again.
    assert {ts for _, ts in later} <= got
