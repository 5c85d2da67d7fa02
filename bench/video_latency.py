r"""Benchmark of the live picture's age: from the image handed to the video
track to the frame the browser shows, for korvane and for aiortc side by side.

Each run streams camera-like 640x480 images at 30 fps (29.94 by default, see
--camera-fps), each stamped with its frame number (a band of black and white
16x16 blocks along the top, which survives VP8), from two senders at once to
one headless Chromium page
(bench/video_latency.html), each with its own peer connection:
  korvane  WebRTCStreamer.update_camera_frame, in this process;
  aiortc   Debian's python3-aiortc (its VP8 encoder and its own rate control),
           in a process of its own, fed the same images in the same way (a
           track whose recv takes the newest image after its time stamp).
A sender's feeder notes the monotonic time just before each hand-over. The
page reads the stamp of every frame it presents (requestVideoFrameCallback, and
the band's pixels copied out of the frame) with the frame's times; its clock is mapped onto the monotonic clock
by HTTP pings to a loopback server (the shortest round trip, at the start and
the end of the timed window). The test peers (signalling stand-in, ping
server, Chromium driver) run in a process of their own, so none of their
threads shares korvane's GIL.

Figures per sender (per track, averaged over the tracks), over the timed window:
  g2g p50/p95     image handed over -> shown (expectedDisplayTime), ms
  net p50         image handed over -> its last packet at the browser, ms
  show p50        last packet at the browser -> shown, ms
                  (these times are of each image's first showing; an image
                  first read right after callbacks the page missed may have
                  been shown first in one of them, and a track sends an image
                  again until the next, so such images are left out of the
                  times: "first showing unseen")
  submitted p50   image handed over -> frame submitted for composition
                  (presentationTime), ms
  callback p50    image handed over -> the page's frame callback, ms: taken at
                  a display refresh for both senders alike. (Asked for a
                  playout delay of exactly 0, Chromium reports an
                  expectedDisplayTime one or two refreshes either side of the
                  callback, changing from run to run; the streamer asks for
                  0-100 ms, where it stays true.)
  presented       share of the frames the track can send that the page
                  showed: the stamps read, plus frames the browser counts as
                  presented between two read stamps while the page ran no
                  callback (a busy page misses some: "stamps seen" and
                  "callbacks missed"). A track sends at most 30 frames a second:
                  of images handed over faster, or in a burst, it can send one
                  per frame period; below 30 Hz it can send every image
  jb target       the browser's jitter-buffer target (getStats), ms
  keyframes       keyframes the page decoded in the window
  rtp sd          spread of the RTP time-stamp steps around whole frame periods, ms
  kbit/s          payload bit rate received; "1 s min/max": the smallest and
                  the largest second of it (the page samples bytesReceived
                  about once a second)
  PSNR/SSIM       shown pictures against the originals (below the stamp),
                  one read back about once a second through the window (at
                  most 60; on a stride of frames that walks through the
                  scenes, grab_stride()): mean (and PSNR's minimum)
  cpu             CPU seconds per track-second of the sender's process (its
                  feeder included; both feeders do the same work)
Each run is a fresh set of processes; the summary gives the medians over runs
and the goals (g2g p50 <= 25 ms and <= 0.6x aiortc's, p95 <= 40 ms, no run
above 35 ms at p50, >= 99.5 % presented, PSNR >= aiortc's + 1 dB at the same
or a lower bit rate). It is a benchmark: nothing gates on its figures.

Several hand-over rates (--camera-fps 15,25,29.97,30.5,50,60) run one
after another and end in tables, a row per rate with korvane and aiortc side
by side (medians over --runs). Latency: g2g p50/p95, presented, and what the
tracks do themselves: pulls/s and "ts off" (their time stamps against the
running time since their first pull, the offset of the largest size in the
window; for korvane a track of its own beside the link, fed the same images
and pulled with recv), "recv/s" (frames the page received per second) and
"rtp off" (the RTP time stamps of the frames shown against their arrival).
Picture: kbit/s with its smallest and largest second, PSNR (mean and
minimum), SSIM and keyframes. Then korvane's goals at each rate: PSNR >=
aiortc's + 1 dB; g2g p50 <= 30 ms (35 below 29 Hz), p95 <= 60 ms; >= 99 %
presented; no second of the bit rate below 0.8x the streamer's target (1000
kbit/s); from 29.5 to 30.5 Hz also p50 <= 25 ms and <= 0.6x aiortc's. The
images may also come unevenly: --jitter-ms (each hand-over early or late,
uniform), --bursts (stalls of seconds, then the stalled images back to
back, or none) and --pairs (two images at a time, half a millisecond apart).

Usage (the peer connections need the test network namespace):
  scripts/in-netns.sh env PYTHONPATH=build/stage/py311 /usr/bin/python3 \
      bench/video_latency.py [--runs 3] [--seconds 12] [--tracks 1] [--json]
  scripts/in-netns.sh env PYTHONPATH=build/stage/py311 /usr/bin/python3 \
      bench/video_latency.py --runs 1 --seconds 60 --camera-fps 15,29.94,30.5,50 \
      [--jitter-ms 5] [--bursts] [--pairs]
"""
import argparse
import asyncio
import base64
import collections
import json
import math
import os
import random
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PEERS = os.path.join(ROOT, "tests", "peers")
BITS = 16  # the stamp: BITS blocks of BLOCK x BLOCK pixels, white for 1
SCENES = 60
KORVANE_USER, AIORTC_USER = "bench-korvane", "bench-aiortc"
sys.path.insert(0, HERE)

from live_session import Peers, connect_streamer, percentile  # noqa: E402
from webrtc_bench import (  # noqa: E402  (the stamp's blocks are BLOCK x BLOCK)
    BLOCK, FPS, camera_frames, cpu_seconds, draw_number, frame_number, psnr, room_frames)


# --- images ------------------------------------------------------------------

SCENE_KINDS = {"room": room_frames, "drift": camera_frames}


def scenes(kind, count=SCENES):
    """Camera-like pictures, their top band left to the stamp (stamped()):
    "room" (a still room with objects moving across it and mild sensor noise,
    what a camera on a robot's stand sees) or "drift" (webrtc_bench.py's scene:
    every colour of the background drifting its own way, strong noise; hard on
    any encoder, which then has little room to show its quality)."""
    return SCENE_KINDS[kind](count)


def stamped(pictures, n, track):
    """The image of frame n on a track: its scene, with n in the stamp."""
    img = pictures[(n + 7 * track) % len(pictures)].copy()
    draw_number(img, n, BITS)
    return img


def read_stamp(img):
    """The frame number in a shown RGB picture's stamp, or None if unclear
    (the rule of video_latency.html)."""
    return frame_number(img, BITS, margin=4, unclear=(70, 180))


def ssim(shown, original):
    """SSIM of the luma below the stamp, 8x8 windows (mean over windows)."""
    import numpy as np

    def luma(img):
        f = img[BLOCK:].astype(np.float64)
        return 0.299 * f[..., 0] + 0.587 * f[..., 1] + 0.114 * f[..., 2]

    def box(a, w=8):
        s = np.cumsum(np.cumsum(np.pad(a, ((1, 0), (1, 0))), 0), 1)
        return (s[w:, w:] - s[:-w, w:] - s[w:, :-w] + s[:-w, :-w]) / (w * w)

    x, y = luma(shown), luma(original)
    mx, my = box(x), box(y)
    vx, vy, cxy = box(x * x) - mx * mx, box(y * y) - my * my, box(x * y) - mx * my
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    s = ((2 * mx * my + c1) * (2 * cxy + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2))
    return float(s.mean())


class Pattern(collections.namedtuple("Pattern", "jitter_ms bursts pairs", defaults=(0.0, False, False))):
    """How a camera hands its images over, besides its rate: see
    hand_over_times()."""
    __slots__ = ()

    def uneven(self):
        return bool(self.jitter_ms or self.bursts or self.pairs)

    def args(self):
        """The pattern's options, for a helper process."""
        return ((["--jitter-ms", repr(self.jitter_ms)] if self.jitter_ms else []) +
                (["--bursts"] if self.bursts else []) + (["--pairs"] if self.pairs else []))

    def label(self):
        return ((", +-%g ms jitter" % self.jitter_ms if self.jitter_ms else "") +
                (", with bursts and pauses" if self.bursts else "") + (", in pairs" if self.pairs else ""))


def hand_over_times(fps, pattern=Pattern(), seed=29):
    """When a camera hands over its images, in seconds from its first: every
    1/fps s; with the pattern's jitter_ms, each one up to that much early or
    late (uniform); with bursts, every 5-10 s the camera stalls for 1.5-2.5 s
    and then, in turn, hands over the images of the stall back to back (a
    burst) or goes on without them (a pause); with pairs, two at a time, every
    2/fps s, the second 0.5 ms after the first (a camera loop that wakes for
    every other image). The same seed gives every sender the same times."""
    jitter_ms, bursts, pairs = pattern
    rng = random.Random(seed)
    period = 1.0 / fps
    slot = 0  # on the camera's grid of periods
    stall_at = rng.uniform(5.0, 10.0) if bursts else math.inf
    burst = True
    last = 0.0
    while True:
        t = slot * period
        if t >= stall_at:
            resume = math.ceil((stall_at + rng.uniform(1.5, 2.5)) / period)
            if burst:
                for _ in range(resume - slot):
                    yield resume * period
            last = resume * period
            slot = resume
            burst = not burst
            stall_at = slot * period + rng.uniform(5.0, 10.0)
            continue
        if pairs:
            t = (slot // 2) * 2 * period + (slot % 2) * 0.0005
        if jitter_ms:
            t += rng.uniform(-jitter_ms, jitter_ms) / 1000.0
        last = max(t, last)
        yield last
        slot += 1


class Feeder(threading.Thread):
    """Hands a new stamped image to each track at the times hand_over_times()
    gives (by default every 1/fps s), as a camera loop does, and notes the
    monotonic time just before each hand-over."""

    def __init__(self, hand_over, tracks, pictures, fps, pattern=Pattern()):
        super().__init__(daemon=True)
        self.hand_over, self.tracks, self.pictures, self.fps = hand_over, tracks, pictures, fps
        self.schedule = hand_over_times(fps, pattern)
        self.times = [[] for _ in range(tracks)]  # times[track][n], monotonic seconds
        self.stop = threading.Event()

    def run(self):
        start = time.monotonic()
        n = 0
        while not self.stop.is_set():
            due = start + next(self.schedule)
            while True:  # sleep, then spin the last millisecond
                left = due - time.monotonic()
                if left <= 0:
                    break
                if left > 0.0015:
                    time.sleep(left - 0.001)
            for k in range(self.tracks):
                img = stamped(self.pictures, n, k)
                t = time.monotonic()
                self.hand_over(k, img)
                self.times[k].append(t)
            n += 1


class Pulls(threading.Thread):
    """Pulls a track's frames (recv) on an event loop of its own and notes
    when each came and its time stamp (90 kHz)."""

    def __init__(self, track):
        super().__init__(daemon=True)
        self.track = track
        self.pulls = []  # (monotonic s, pts)
        self.stop = threading.Event()

    def run(self):
        async def pull():
            while not self.stop.is_set():
                frame = await self.track.recv()
                self.pulls.append((time.monotonic(), frame.pts))

        asyncio.run(pull())


def pull_figures(pulls, window):
    """A track's own pulls in the window (t0, t1): pulls per second, and how
    far its time stamps are from the running time since its first pull (the
    offset of the largest size in the window, ms, and the last; positive:
    the stamps are ahead)."""
    t0, t1 = window
    if not pulls:
        return {"pulls_per_s": None, "ts_offset_ms": None, "ts_offset_end_ms": None}
    first_t, first_pts = pulls[0]
    offsets = [((pts - first_pts) / 90000.0 - (t - first_t)) * 1000 for t, pts in pulls if t0 <= t <= t1]
    return {"pulls_per_s": len(offsets) / (t1 - t0),
            "ts_offset_ms": max(offsets, key=abs) if offsets else None,
            "ts_offset_end_ms": offsets[-1] if offsets else None}


def child(role, *args):
    """A helper process of this benchmark, speaking JSON lines as the teleop
    benchmark's peers do."""
    return Peers([sys.executable, os.path.abspath(__file__), "--role", role, *args])


def serve_requests(handle):
    """The helper processes' request loop: one JSON line in, one out."""
    for line in sys.stdin:
        req = json.loads(line)
        if req["op"] == "close":
            return
        try:
            result = handle(req)
            sys.stdout.write(json.dumps({"result": result}) + "\n")
        except Exception as e:
            sys.stdout.write(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}) + "\n")
        sys.stdout.flush()


# --- the peers' process: signalling stand-in, ping server, Chromium ---------------

def role_peers():
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    sys.path.insert(0, PEERS)
    from browser import Browser
    from signalling import Signalling

    class Ping(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            body = json.dumps({"t": time.monotonic() * 1000.0}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    pinger = ThreadingHTTPServer(("127.0.0.1", 0), Ping)
    pinger.daemon_threads = True
    threading.Thread(target=pinger.serve_forever, daemon=True).start()
    service = Signalling().__enter__()
    service.pages["/video_latency.html"] = (os.path.join(HERE, "video_latency.html"), "text/html")
    browser = Browser()
    page = browser.open(service.url + "/video_latency.html")
    page.eval("bench.pingUrl = %s; 0" % json.dumps("http://127.0.0.1:%d/ping" % pinger.server_address[1]))
    try:
        print(json.dumps({"service_url": service.url}), flush=True)
        serve_requests(lambda req: page.eval(req["expr"], timeout=60))
    finally:
        browser.close()
        service.__exit__(None, None, None)
        pinger.shutdown()
    print(json.dumps({"result": True}), flush=True)


# --- the aiortc sender's process --------------------------------------------------

def role_aiortc(service_url, tracks, camera_fps, scene, pattern=Pattern()):
    import urllib.request

    import av
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription, VideoStreamTrack
    from aiortc.sdp import candidate_from_sdp

    pictures = scenes(scene)
    black = pictures[0] * 0

    class NewestImageTrack(VideoStreamTrack):
        """On each time stamp, the newest image handed over."""

        def __init__(self):
            super().__init__()
            self.latest = None
            self.pulls = []  # (monotonic s, pts), as Pulls notes them

        async def recv(self):
            pts, time_base = await self.next_timestamp()
            self.pulls.append((time.monotonic(), pts))
            frame = av.VideoFrame.from_ndarray(self.latest if self.latest is not None else black, format="rgb24")
            frame.pts, frame.time_base = pts, time_base
            return frame

    def http(method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(service_url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, None

    async def main():
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        senders = [NewestImageTrack() for _ in range(tracks)]
        for t in senders:
            pc.addTrack(t)
        await pc.setLocalDescription(await pc.createOffer())
        await asyncio.to_thread(http, "POST", "/webrtc/offer",
                                {"userId": AIORTC_USER, "sdp": pc.localDescription.sdp, "type": "offer"})
        while True:
            status, answer = await asyncio.to_thread(http, "GET", "/webrtc/answer?userId=" + AIORTC_USER)
            if status == 200:
                break
            await asyncio.sleep(0.05)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type=answer["type"]))
        since = 0
        deadline = time.monotonic() + 30
        while pc.connectionState != "connected":
            if time.monotonic() > deadline:
                raise RuntimeError("aiortc did not connect")
            status, got = await asyncio.to_thread(http, "GET", "/webrtc/ice?receiver=robot&userId=%s&since=%d" %
                                                  (AIORTC_USER, since))
            if status == 200:
                for c in got["candidates"]:
                    cand = candidate_from_sdp(c["candidate"].split(":", 1)[1])
                    cand.sdpMid, cand.sdpMLineIndex = c["sdpMid"], c["sdpMLineIndex"]
                    await pc.addIceCandidate(cand)
                since = got["nextSince"]
            await asyncio.sleep(0.1)

        def hand_over(k, img):
            senders[k].latest = img

        feeder = Feeder(hand_over, tracks, pictures, camera_fps, pattern)
        feeder.start()
        print(json.dumps({"connected": True}), flush=True)

        def handle(req):
            if req["op"] == "mark":
                return {"t": time.monotonic(), "cpu": cpu_seconds()}
            if req["op"] == "stop":
                feeder.stop.set()
                feeder.join()
                return {"times": feeder.times, "pulls": senders[0].pulls}
            raise ValueError("unknown op %r" % req["op"])

        await asyncio.to_thread(serve_requests, handle)
        await pc.close()

    asyncio.run(main())
    print(json.dumps({"result": True}), flush=True)


# --- one run: korvane in this process -------------------------------------------

def clock_map(ping_a, ping_b):
    """Page time (ms) -> monotonic ms, from two pings (linear between them)."""
    off_a = ping_a["server"] - ping_a["page"]
    off_b = ping_b["server"] - ping_b["page"]
    span = ping_b["page"] - ping_a["page"]
    return lambda t: t + off_a + (off_b - off_a) * (t - ping_a["page"]) / span


def delta(after, before, key):
    a, b = after.get(key), before.get(key)
    return None if a is None or b is None else a - b


def sendable(handed, t0, t1):
    """How many of the images handed over in [t0, t1] a track can send: at
    most one per frame period of its 30 fps, counted second by second (the
    pulls in that second; none while no image comes); images handed over
    less than half a period after the last one counted (a burst) count as
    one."""
    per_second = collections.Counter()
    last = -math.inf
    for t in handed:
        if t0 <= t <= t1 and t - last >= 0.5 / FPS:
            per_second[int(t - t0)] += 1
            last = t
    return sum(min(count, math.ceil(FPS * min(1.0, t1 - t0 - second))) for second, count in per_second.items())


def rtp_offset(records, in_window):
    """How far the RTP time stamps of the frames shown in the window run from
    their arrival at the page (the running time), ms, since the first shown:
    the offset of the largest size, None without time stamps."""
    shown = [(rtp, received) for n, e, p, received, rtp, c, now in records
             if n in in_window and rtp >= 0 and received >= 0]
    if len(shown) < 2:
        return None
    ticks, worst = 0, 0.0
    for (rtp_a, _), (rtp_b, received) in zip(shown, shown[1:]):
        step = (rtp_b - rtp_a) % (1 << 32)
        ticks += step - (1 << 32) if step >= 1 << 31 else step  # a step back counts as one
        off = ticks / 90.0 - (received - shown[0][1])
        worst = off if abs(off) > abs(worst) else worst
    return worst


def track_figures(handed, records, stats_a, stats_b, window, to_mono, wall):
    """The figures of one track: handed[n] the hand-over time (s) of frame n,
    records the page's presented frames, window (t0, t1) in monotonic s."""
    t0, t1 = window
    in_window = {n for n, t in enumerate(handed) if t0 <= t <= t1 - 0.25}
    can_send = sendable(handed, t0, t1 - 0.25)
    first = {}
    steps = []
    prev_rtp = None
    unreadable = missed = inferred = 0
    first_unseen = set()
    last = None  # (stamp, presentedFrames) of the previous readable record
    for n, expected, presented, received, rtp, count, now in records:
        if n < 0 or n >= len(handed):
            unreadable += 1
            continue
        if last is not None and count - last[1] > 1:
            # Frames the browser presented while the page ran no callback
            # (a busy page): stamps between the two seen ones count as shown,
            # as many as the presentation counter says were shown.
            gap = count - last[1] - 1
            missed += gap
            inferred += min(gap, sum(1 for m in range(last[0] + 1, n) if m in in_window))
            if n != last[0] and n not in first:
                # This stamp's first showing may be among those: the frame
                # seen now can be a later frame of the same image (a track
                # sends an image again until the next), so its times say
                # nothing of the image's age when first shown.
                first_unseen.add(n)
        last = (n, count)
        if n in in_window and n not in first:
            first[n] = (expected, presented, received, now)
        if n in in_window and rtp >= 0:
            if prev_rtp is not None and rtp != prev_rtp:
                step = ((rtp - prev_rtp) % (1 << 32)) / 90.0
                whole = round(step / (1000.0 / FPS)) * (1000.0 / FPS)
                if whole > 0:
                    steps.append(step - whole)
            prev_rtp = rtp
    timed = {n: v for n, v in first.items() if n not in first_unseen}
    g2g = [to_mono(e) - handed[n] * 1000 for n, (e, p, r, c) in timed.items()]
    submitted = [to_mono(p) - handed[n] * 1000 for n, (e, p, r, c) in timed.items()]
    callback = [to_mono(c) - handed[n] * 1000 for n, (e, p, r, c) in timed.items()]
    net = [to_mono(r) - handed[n] * 1000 for n, (e, p, r, c) in timed.items() if r >= 0]
    show = [e - r for n, (e, p, r, c) in timed.items() if r >= 0]
    emitted = delta(stats_b, stats_a, "jitterBufferEmittedCount") or 0
    jb_target = delta(stats_b, stats_a, "jitterBufferTargetDelay")
    jb_delay = delta(stats_b, stats_a, "jitterBufferDelay")
    decoded = delta(stats_b, stats_a, "framesDecoded") or 0
    decode_time = delta(stats_b, stats_a, "totalDecodeTime")
    return {
        "g2g_p50": percentile(g2g, 50), "g2g_p95": percentile(g2g, 95),
        "net_p50": percentile(net, 50), "show_p50": percentile(show, 50),
        "submitted_p50": percentile(submitted, 50), "callback_p50": percentile(callback, 50),
        "presented": min(1.0, (len(first) + inferred) / max(1, can_send)), "handed": len(in_window),
        "sendable": can_send, "stamps_seen": len(first) / max(1, can_send), "unreadable_stamps": unreadable,
        "callbacks_missed": missed, "first_unseen": len(first) - len(timed),
        "jb_target_ms": jb_target / emitted * 1000 if emitted and jb_target is not None else None,
        "jb_delay_ms": jb_delay / emitted * 1000 if emitted and jb_delay is not None else None,
        "decode_ms": decode_time / decoded * 1000 if decoded and decode_time is not None else None,
        "keyframes": delta(stats_b, stats_a, "keyFramesDecoded"),
        "frames_dropped": delta(stats_b, stats_a, "framesDropped"),
        "freezes": delta(stats_b, stats_a, "freezeCount"),
        "plis": delta(stats_b, stats_a, "pliCount"),
        "rtp_sd_ms": statistics.pstdev(steps) if len(steps) > 1 else None,
        "kbps": (delta(stats_b, stats_a, "bytesReceived") or 0) * 8 / wall / 1000,
        "received_fps": (delta(stats_b, stats_a, "framesReceived") or 0) / wall,
        "rtp_offset_ms": rtp_offset(records, in_window),
        "size": [stats_b.get("frameWidth"), stats_b.get("frameHeight")],
    }


def grab_stride(every):
    """The number of presented frames between two frames read back whole: at
    least `every`, and sharing no factor with the number of scenes or with 2,
    3 and 5. A stride of 30 frames at a camera clock of 30 (or 10, 60) Hz would
    read the same one or two scenes, at the same place among the frames an
    image is sent in, for a whole run: the figure would depend on which scenes
    those were, not on the sender (bench/vp8_quality.py: 37.8 to 38.9 dB at
    30 Hz for one encoder, by where the reading starts; 38.3 to 38.4 every
    31st frame). A stride prime to them walks through all scenes and places."""
    n = every
    while math.gcd(n, SCENES * 30) != 1:
        n += 1
    return n


def second_rates(samples, window, to_mono):
    """The bit rate second by second in the window (t0, t1, monotonic s):
    the smallest and the largest, kbit/s, between consecutive samples of the
    bytes received (the page's, about a second apart: (page ms, bytes))."""
    t0, t1 = window
    got = [(t, b) for t, b in ((to_mono(page) / 1000.0, b) for page, b in samples) if t0 <= t <= t1]
    rates = [(b - a) * 8 / (u - t) / 1000 for (t, a), (u, b) in zip(got, got[1:]) if u > t]
    return {"kbps_1s_min": min(rates) if rates else None, "kbps_1s_max": max(rates) if rates else None}


def mean_of(rows, key):
    values = [r[key] for r in rows if r.get(key) is not None]
    return statistics.fmean(values) if values else None


def run_once(tracks, seconds, camera_fps, scene, dump=None, warmup=3.0, samples=60, pattern=Pattern(),
             pulls=False):
    """One run; with pulls, a track of korvane's own beside the link, fed
    the first track's images, is pulled (recv) as the link's tracks are, for
    its pull rate and time stamps."""
    import numpy as np

    from korvane.webrtc_streamer import CameraVideoTrack, WebRTCStreamer

    pictures = scenes(scene)
    names = ["cam_%d" % k for k in range(tracks)]
    peers = child("peers")
    aiortc = None
    streamer = None
    feeder = None
    puller = Pulls(CameraVideoTrack("pulls")) if pulls else None
    try:
        service_url = peers.info["service_url"]
        peers.call("eval", expr="startReceiver(%s); startReceiver(%s); 0" % (json.dumps(KORVANE_USER),
                                                                           json.dumps(AIORTC_USER)))
        streamer = WebRTCStreamer(service_url, user_id=KORVANE_USER)

        connect_streamer(streamer, names)

        def hand_over(k, img):
            streamer.update_camera_frame(names[k], img)
            if puller is not None and k == 0:
                puller.track.update_frame(img)

        feeder = Feeder(hand_over, tracks, pictures, camera_fps, pattern)
        feeder.start()
        if puller is not None:
            puller.start()
        aiortc = child("aiortc", "--service", service_url, "--tracks", str(tracks), "--camera-fps", str(camera_fps),
                       "--scene", scene, *pattern.args())

        def stats():
            return {u: peers.call("eval", expr="trackStats(%s)" % json.dumps(u)) for u in (KORVANE_USER, AIORTC_USER)}

        deadline = time.monotonic() + 30
        while True:
            s = stats()
            if all(len(s[u]) == tracks and all((t["framesDecoded"] or 0) > 0 for t in s[u]) for u in s):
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the page decoded no video: %r" % s)
            time.sleep(0.2)
        time.sleep(warmup)

        ping_a = peers.call("eval", expr="ping(20)")
        stats_a = stats()
        mark_a = aiortc.call("mark")
        # Picture quality: a frame read back whole now and then through the
        # window (about once a second, at most `samples` of them).
        peers.call("eval", expr="bench.grabEvery = %d; 0" % grab_stride(max(FPS, math.ceil(seconds * FPS / samples))))
        cpu_a, t0 = cpu_seconds(), time.monotonic()
        time.sleep(seconds)
        cpu_b, t1 = cpu_seconds(), time.monotonic()
        peers.call("eval", expr="bench.grabEvery = 0; 0")
        mark_b = aiortc.call("mark")
        stats_b = stats()
        ping_b = peers.call("eval", expr="ping(20)")
        records, seconds_seen = ({u: peers.call("eval", expr="take(%s, %s)" % (json.dumps(u), json.dumps(key)))
                                  for u in (KORVANE_USER, AIORTC_USER)} for key in ("frames", "seconds"))
        grabs = {}
        for u in (KORVANE_USER, AIORTC_USER):
            grabs[u] = []
            for k in range(tracks):
                scores = []
                while True:
                    got = peers.call("eval", expr="takeGrab(%s, %d)" % (json.dumps(u), k))
                    if not got:
                        break
                    w, h, data = got
                    img = np.frombuffer(base64.b64decode(data), np.uint8).reshape(h, w, 3)
                    n = read_stamp(img)
                    if n is None:
                        continue
                    original = stamped(pictures, n, k)
                    if img.shape == original.shape:
                        scores.append((psnr(img, original), ssim(img, original)))
                grabs[u].append(scores)

        feeder.stop.set()
        feeder.join()
        if puller is not None:
            puller.stop.set()
        aiortc_end = aiortc.call("stop")
        times = {KORVANE_USER: feeder.times, AIORTC_USER: aiortc_end["times"]}
        own_pulls = {KORVANE_USER: puller.pulls if puller is not None else [], AIORTC_USER: aiortc_end["pulls"]}
        to_mono = clock_map(ping_a, ping_b)
        if dump:
            with open(dump, "w") as f:
                json.dump({"times": times, "records": records, "seconds": seconds_seen, "window": [t0, t1],
                           "pings": [ping_a, ping_b]}, f)
        wall = t1 - t0
        out = {"seconds": wall, "tracks": tracks, "ping_rtt_ms": [ping_a["rtt"], ping_b["rtt"]],
               "clock_drift_ms": (ping_b["server"] - ping_b["page"]) - (ping_a["server"] - ping_a["page"])}
        for u, name in ((KORVANE_USER, "korvane"), (AIORTC_USER, "aiortc")):
            rows = []
            for k in range(tracks):
                row = track_figures(times[u][k], records[u][k], stats_a[u][k], stats_b[u][k], (t0, t1), to_mono,
                                    wall)
                row.update(second_rates(seconds_seen[u][k], (t0, t1), to_mono))
                q = grabs[u][k]
                row["psnr_db"] = statistics.fmean(p for p, s in q) if q else None
                row["psnr_min_db"] = min(p for p, s in q) if q else None
                row["ssim"] = statistics.fmean(s for p, s in q) if q else None
                row["quality_samples"] = len(q)
                rows.append(row)
            cpu = (cpu_b - cpu_a) if u == KORVANE_USER else (mark_b["cpu"] - mark_a["cpu"])
            summary = {key: mean_of(rows, key) for key in rows[0] if key != "size"}
            summary["cpu_per_track"] = cpu / wall / tracks
            if pulls:
                summary.update(pull_figures(own_pulls[u], (t0, t1)))
            summary["per_track"] = rows
            out[name] = summary
        return out
    finally:
        if feeder is not None:
            feeder.stop.set()
        if puller is not None:
            puller.stop.set()
        if aiortc is not None:
            aiortc.close()
        if streamer is not None:
            asyncio.run(streamer.close())
        peers.close()


# --- the summary ------------------------------------------------------------------

FIGURES = [  # key, label, format
    ("g2g_p50", "g2g p50 ms", "%.1f"), ("g2g_p95", "g2g p95 ms", "%.1f"), ("net_p50", "net p50 ms", "%.1f"),
    ("show_p50", "show p50 ms", "%.1f"), ("submitted_p50", "submitted p50 ms", "%.1f"),
    ("callback_p50", "callback p50 ms", "%.1f"), ("presented", "presented %", "%.2f"),
    ("stamps_seen", "stamps seen %", "%.2f"), ("callbacks_missed", "callbacks missed", "%.0f"),
    ("first_unseen", "first showing unseen", "%.0f"), ("jb_target_ms", "jb target ms", "%.1f"),
    ("jb_delay_ms", "jb delay ms", "%.1f"), ("decode_ms", "decode ms", "%.2f"), ("keyframes", "keyframes", "%.0f"),
    ("rtp_sd_ms", "rtp sd ms", "%.3f"), ("kbps", "kbit/s", "%.0f"), ("kbps_1s_min", "kbit/s 1 s min", "%.0f"),
    ("kbps_1s_max", "kbit/s 1 s max", "%.0f"), ("psnr_db", "PSNR dB", "%.2f"), ("psnr_min_db", "PSNR min dB", "%.2f"),
    ("ssim", "SSIM", "%.4f"), ("cpu_per_track", "cpu s/track-s", "%.3f"), ("frames_dropped", "frames dropped", "%.0f"),
    ("freezes", "freezes", "%.0f"), ("plis", "PLIs sent", "%.0f"),
]


def show(value, fmt, scale=1.0):
    return "-" if value is None else fmt % (value * scale)


def summarize(runs):
    lines = []
    for impl in ("korvane", "aiortc"):
        lines.append("%s (%d track(s) per run)" % (impl, runs[0]["tracks"]))
        for key, label, fmt in FIGURES:
            scale = 100.0 if key in ("presented", "stamps_seen") else 1.0
            values = [r[impl][key] for r in runs]
            med = statistics.median([v for v in values if v is not None]) if any(v is not None for v in values) \
                else None
            lines.append("  %-15s median %8s   runs: %s" % (label, show(med, fmt, scale),
                                                           " ".join(show(v, fmt, scale) for v in values)))
    med = lambda impl, key: statistics.median(r[impl][key] for r in runs)  # noqa: E731
    k50, a50 = med("korvane", "g2g_p50"), med("aiortc", "g2g_p50")
    goals = [
        ("g2g p50 <= 25 ms", k50 <= 25, "%.1f ms" % k50),
        ("g2g p50 <= 0.6x aiortc's", k50 <= 0.6 * a50, "%.2fx" % (k50 / a50)),
        ("g2g p95 <= 40 ms", med("korvane", "g2g_p95") <= 40, "%.1f ms" % med("korvane", "g2g_p95")),
        ("no run above 35 ms at p50", max(r["korvane"]["g2g_p50"] for r in runs) <= 35,
         "worst %.1f ms" % max(r["korvane"]["g2g_p50"] for r in runs)),
        (">= 99.5 % presented", med("korvane", "presented") >= 0.995, "%.2f %%" % (100 * med("korvane", "presented"))),
    ]
    c50, ca50 = med("korvane", "callback_p50"), med("aiortc", "callback_p50")
    goals.append(("(the same, by the page's frame callback) p50", c50 <= 25 and c50 <= 0.6 * ca50,
                  "%.1f ms, %.2fx aiortc's %.1f ms" % (c50, c50 / ca50, ca50)))
    if all(r[i]["psnr_db"] is not None for r in runs for i in ("korvane", "aiortc")):
        dq = med("korvane", "psnr_db") - med("aiortc", "psnr_db")
        rate = med("korvane", "kbps") / med("aiortc", "kbps")
        goals.append(("PSNR >= aiortc's + 1 dB at <= its bit rate", dq >= 1.0 and rate <= 1.0,
                      "%+.2f dB at %.2fx its bit rate" % (dq, rate)))
    lines.append("goals (medians over %d runs):" % len(runs))
    for text, met, value in goals:
        lines.append("  [%s] %-42s %s" % ("met" if met else "not met", text, value))
    return "\n".join(lines)


def rates(text):
    """The --camera-fps value: one rate or several, separated by commas."""
    try:
        values = [float(v) for v in text.split(",") if v.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError("not a rate or a list of rates: %r" % text)
    if not values or any(not v > 0 for v in values):
        raise argparse.ArgumentTypeError("rates must be positive: %r" % text)
    return values


TARGET_KBPS = 1000  # the streamer's VP8 target bit rate
LATENCY = [  # key, label, format, scale
    ("g2g_p50", "p50", "%.1f", 1), ("g2g_p95", "p95", "%.1f", 1), ("presented", "pres%", "%.1f", 100),
    ("pulls_per_s", "pulls/s", "%.2f", 1), ("ts_offset_ms", "ts off", "%.0f", 1),
    ("received_fps", "recv/s", "%.2f", 1), ("rtp_offset_ms", "rtp off", "%.0f", 1),
]
PICTURE = [
    ("kbps", "kbit/s", "%.0f", 1), ("kbps_1s_min", "1s min", "%.0f", 1), ("kbps_1s_max", "1s max", "%.0f", 1),
    ("psnr_db", "PSNR", "%.2f", 1), ("psnr_min_db", "min", "%.2f", 1), ("ssim", "SSIM", "%.4f", 1),
    ("keyframes", "keyfr", "%.0f", 1),
]


def median_of(runs, impl, key):
    """The median over runs of a sender's figure, None if no run has it."""
    got = [r[impl].get(key) for r in runs if r[impl].get(key) is not None]
    return statistics.median(got) if got else None


def side_by_side(results, columns):
    """Rows of a table, one per rate: the columns for korvane, then for
    aiortc, then the load."""
    widths = [max(len(label), 7) for key, label, fmt, scale in columns]
    head = "  ".join("%*s" % (w, label) for w, (key, label, fmt, scale) in zip(widths, columns))
    lines = ["%9s | %-*s | %-*s |" % ("", len(head), "korvane", len(head), "aiortc"),
             "%9s | %s | %s | %s" % ("rate Hz", head, head, "load")]
    for fps, runs, load in results:
        cells = ["  ".join("%*s" % (w, show(median_of(runs, impl, key), fmt, scale))
                           for w, (key, label, fmt, scale) in zip(widths, columns)) for impl in ("korvane", "aiortc")]
        lines.append("%9s | %s | %s | %s" % ("%g" % fps, cells[0], cells[1], load))
    return lines


def rate_goals(fps, runs):
    """korvane's goals at a rate: (label, value text, met), met None where
    the goal does not apply or a figure is missing."""
    med = lambda key, impl="korvane": median_of(runs, impl, key)  # noqa: E731
    k50, a50, psnr, apsnr = med("g2g_p50"), med("g2g_p50", "aiortc"), med("psnr_db"), med("psnr_db", "aiortc")
    band = 29.5 <= fps <= 30.5
    p50_max = 35 if fps < 29 else 30
    presented = med("presented")
    figures = [  # label, value, format, the goal
        ("PSNR-aio>=1", None if psnr is None or apsnr is None else psnr - apsnr, "%+.2f", lambda v: v >= 1.0),
        ("p50<=30/35", k50, "%.1f", lambda v: v <= p50_max),
        ("p95<=60", med("g2g_p95"), "%.1f", lambda v: v <= 60),
        ("pres>=99", None if presented is None else 100 * presented, "%.2f", lambda v: v >= 99),
        ("1s>=%d" % (0.8 * TARGET_KBPS), med("kbps_1s_min"), "%.0f", lambda v: v >= 0.8 * TARGET_KBPS),
        ("p50<=25", k50 if band else None, "%.1f", lambda v: v <= 25),
        ("p50/aio<=.6", k50 / a50 if band and k50 is not None and a50 else None, "%.2f", lambda v: v <= 0.6),
    ]
    return [(label, "-" if v is None else fmt % v, None if v is None else goal(v))
            for label, v, fmt, goal in figures]


def rate_table(results, pattern):
    """One row per hand-over rate, korvane and aiortc side by side (medians
    over the rate's runs), in two tables (latency; bit rate and picture),
    then korvane's goals at each rate."""
    lines = ["images handed over at each rate%s; medians over %d run(s) of %.0f s; load: the 1-minute load "
             "average after the rate's runs" % (pattern.label(), len(results[0][1]), results[0][1][0]["seconds"]),
             "",
             "latency: g2g p50/p95 and offsets in ms, presented in % of the frames the track can send"]
    lines += side_by_side(results, LATENCY)
    lines += ["", "bit rate received (kbit/s: the window's; 1s min/max: second by second) and picture at the page "
              "(PSNR mean/min dB, SSIM), keyframes decoded"]
    lines += side_by_side(results, PICTURE)
    lines += ["", "korvane's goals (value, then ok or NO; '-': does not apply or not measured)"]
    labels = [label for label, text, met in rate_goals(results[0][0], results[0][1])]
    widths = [max(len(label), 10) for label in labels]
    lines.append("%9s | %s | %s" % ("rate Hz", "  ".join("%*s" % (w, label) for w, label in zip(widths, labels)),
                                    "not met"))
    for fps, runs, load in results:
        goals = rate_goals(fps, runs)
        cells = ["%*s" % (w, text if met is None else "%s %s" % (text, "ok" if met else "NO"))
                 for w, (label, text, met) in zip(widths, goals)]
        missed = [label for label, text, met in goals if met is False]
        lines.append("%9s | %s | %s" % ("%g" % fps, "  ".join(cells), ", ".join(missed) or "none"))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=12.0)
    ap.add_argument("--tracks", type=int, default=1)
    ap.add_argument("--camera-fps", type=rates, default=[29.94],
                    help="the images' rate (default 29.94: a 30 fps camera on a clock of its own, 0.2%% slow, so "
                         "that the images drift slowly against the browser's display refresh, as they do on a "
                         "real screen; exactly 30 fixes that phase for a whole run); several rates separated by "
                         "commas (15,25,29.97,30.5,50,...) run one after another, --runs each, and give a table")
    ap.add_argument("--jitter-ms", type=float, default=0.0,
                    help="each hand-over up to this much early or late (uniform)")
    ap.add_argument("--bursts", action="store_true",
                    help="every 5-10 s the images stop for 1.5-2.5 s, then those of the stall come back to back "
                         "(a burst), or, every other time, do not come at all (a pause)")
    ap.add_argument("--pairs", action="store_true",
                    help="the images come two at a time, the second 0.5 ms after the first, at half the rate")
    ap.add_argument("--table", action="store_true",
                    help="one table row per rate (the output whenever several rates, --jitter-ms, --bursts or "
                         "--pairs are given), with the pulls of a track of korvane's own beside the link")
    ap.add_argument("--scene", choices=sorted(SCENE_KINDS), default="room", help="the pictures (see scenes())")
    ap.add_argument("--json", action="store_true", help="print every run's figures as JSON too")
    ap.add_argument("--dump", metavar="PREFIX",
                    help="write each run's raw records (hand-over times, the page's frames and bytes-received samples, pings) to PREFIX-<run>.json")
    ap.add_argument("--role", choices=("run", "peers", "aiortc"), help=argparse.SUPPRESS)
    ap.add_argument("--service", help=argparse.SUPPRESS)
    ap.add_argument("--pulls", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    pattern = Pattern(args.jitter_ms, args.bursts, args.pairs)
    if args.role == "peers":
        return role_peers()
    if args.role == "aiortc":
        return role_aiortc(args.service, args.tracks, args.camera_fps[0], args.scene, pattern)
    if args.role == "run":
        print(json.dumps(run_once(args.tracks, args.seconds, args.camera_fps[0], args.scene, args.dump,
                                  pattern=pattern, pulls=args.pulls)), flush=True)
        return
    table = args.table or len(args.camera_fps) > 1 or pattern.uneven()
    results = []
    for fps in args.camera_fps:
        runs = []
        for i in range(args.runs):
            # A fresh interpreter per run, so that the CPU figures do not mix.
            dump = "%s-%d.json" % (args.dump, i + 1) if len(args.camera_fps) == 1 else "%s-%g-%d.json" % (
                args.dump, fps, i + 1)
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--role", "run", "--tracks",
                                  str(args.tracks), "--seconds", str(args.seconds), "--camera-fps", repr(fps),
                                  "--scene", args.scene] + pattern.args() +
                                 (["--pulls"] if table else []) + (["--dump", dump] if args.dump else []),
                                 stdout=subprocess.PIPE, text=True)
            if out.returncode != 0:
                sys.exit("%srun %d failed (exit status %d)" % ("%g Hz: " % fps if table else "", i + 1,
                                                               out.returncode))
            runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
            print("%srun %d: korvane g2g p50 %.1f ms, aiortc %.1f ms" % (
                "%g Hz: " % fps if table else "", i + 1, runs[-1]["korvane"]["g2g_p50"],
                runs[-1]["aiortc"]["g2g_p50"]), file=sys.stderr)
        with open("/proc/loadavg") as f:
            results.append((fps, runs, f.read().split()[0]))
    if args.json:
        print(json.dumps(runs if not table else [{"camera_fps": fps, "load": load, "runs": runs}
                                                 for fps, runs, load in results], indent=1))
    if table:
        print(rate_table(results, pattern))
    else:
        print(summarize(runs))


if __name__ == "__main__":
    main()
