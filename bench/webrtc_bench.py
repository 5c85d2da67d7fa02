"""Benchmark of the live video link: CPU per streamed track.

Streams 1 and 3 tracks of 640x480 camera-like images (a moving scene with
sensor noise, a new image every 1/30 s) for a fixed time, and reports the CPU
seconds our process spends per track-second:
  ours    WebRTCStreamer connected to headless Chromium through the test
          signalling service (tests/peers); the page's decoded frame rate is
          reported too, to show the frames really went out;
  aiortc  the same images through aiortc's VP8 encoder (RGB frame -> I420 ->
          VP8 at the same bit rate), paced the same way: the reference. Only
          conversion and encoding are counted for it, not packetising or
          sending, which favours the reference.
Each run is a fresh interpreter, so the CPU figures do not mix.

Usage (the peer connection needs the test network namespace):
  scripts/in-netns.sh env PYTHONPATH=build/stage/py311 /usr/bin/python3 bench/webrtc_bench.py [--seconds 10]
"""
import argparse
import asyncio
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "peers")
FPS = 30
WIDTH, HEIGHT = 640, 480
BITRATE = 1_000_000


def camera_frames(count=60, seed=1):
    """A moving scene: lit gradient background, a few moving objects, noise."""
    import numpy as np

    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)
    frames = []
    for i in range(count):
        r = 90 + 60 * np.sin((x + 4 * i) / 90.0) + 30 * (y / HEIGHT)
        g = 100 + 50 * np.cos((y - 3 * i) / 70.0)
        b = 120 + 40 * np.sin((x + y + 5 * i) / 120.0)
        img = np.stack([r, g, b], axis=-1)
        for k, (cx, cy, size) in enumerate(((120, 200, 70), (400, 150, 50), (300, 350, 90))):
            ox = int(cx + 60 * np.sin((i + 10 * k) / 9.0))
            oy = int(cy + 40 * np.cos((i + 7 * k) / 11.0))
            img[max(0, oy):oy + size, max(0, ox):ox + size] = (200 - 50 * k, 60 + 60 * k, 40 + 30 * k)
        img += rng.normal(0, 6, img.shape)
        frames.append(np.clip(img, 0, 255).astype(np.uint8))
    return frames


def cpu_seconds():
    t = os.times()
    return t.user + t.system


def run_ours(tracks, seconds):
    sys.path.insert(0, PEERS)
    from browser import Browser
    from signalling import Signalling
    from korvane.webrtc_streamer import WebRTCStreamer

    frames = camera_frames()
    names = ["cam_%d" % i for i in range(tracks)]
    with Signalling() as sig:
        browser = Browser()
        try:
            page = browser.open(sig.url + "/operator.html")
            streamer = WebRTCStreamer(sig.url, user_id="bench")
            page.eval("startOperator('bench'); 0")

            async def connect():
                await streamer.connect(names)
                deadline = time.monotonic() + 30
                while not streamer.is_connected:
                    if time.monotonic() > deadline:
                        raise RuntimeError("no connection")
                    await asyncio.sleep(0.1)

            asyncio.run(connect())

            def decoded():
                return sum(s["framesDecoded"] for s in page.eval("videoStats()"))

            # Warm up: the encoders settle on the real images.
            feed(streamer, names, frames, 2.0)
            before_frames = decoded()
            c0, t0 = cpu_seconds(), time.monotonic()
            feed(streamer, names, frames, seconds)
            cpu, wall = cpu_seconds() - c0, time.monotonic() - t0
            decoded_fps = (decoded() - before_frames) / wall / tracks
            asyncio.run(streamer.close())
            page.close()
        finally:
            browser.close()
    return {"impl": "ours", "tracks": tracks, "seconds": wall, "cpu_s": cpu,
            "cpu_per_track_s": cpu / (wall * tracks), "decoded_fps_per_track": decoded_fps}


def feed(streamer, names, frames, seconds):
    period = 1.0 / FPS
    start = time.monotonic()
    i = 0
    while True:
        now = time.monotonic()
        if now - start >= seconds:
            return
        for k, name in enumerate(names):
            streamer.update_camera_frame(name, frames[(i + 7 * k) % len(frames)])
        i += 1
        time.sleep(max(0.0, start + i * period - time.monotonic()))


def run_aiortc(tracks, seconds):
    from fractions import Fraction

    import av
    from aiortc.codecs.vpx import Vp8Encoder

    frames = camera_frames()
    encoders = []
    for _ in range(tracks):
        enc = Vp8Encoder()
        enc.target_bitrate = BITRATE
        encoders.append(enc)
    period = 1.0 / FPS

    def encode_for(duration, first):
        start = time.monotonic()
        i = first
        n = 0
        while time.monotonic() - start < duration:
            for k, enc in enumerate(encoders):
                frame = av.VideoFrame.from_ndarray(frames[(i + 7 * k) % len(frames)], format="rgb24")
                frame.pts = i * 3000
                frame.time_base = Fraction(1, 90000)
                enc.encode(frame)
            i += 1
            n += 1
            time.sleep(max(0.0, start + n * period - time.monotonic()))
        return i

    i = encode_for(2.0, 0)
    c0, t0 = cpu_seconds(), time.monotonic()
    encode_for(seconds, i)
    cpu, wall = cpu_seconds() - c0, time.monotonic() - t0
    return {"impl": "aiortc", "tracks": tracks, "seconds": wall, "cpu_s": cpu,
            "cpu_per_track_s": cpu / (wall * tracks)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--run", choices=["ours", "aiortc"], help=argparse.SUPPRESS)
    ap.add_argument("--tracks", type=int, default=1, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.run:
        fn = run_ours if args.run == "ours" else run_aiortc
        print(json.dumps(fn(args.tracks, args.seconds)))
        return
    results = []
    for tracks in (1, 3):
        for impl in ("ours", "aiortc"):
            out = subprocess.run(
                [sys.executable, __file__, "--run", impl, "--tracks", str(tracks), "--seconds", str(args.seconds)],
                capture_output=True, text=True, check=True)
            results.append(json.loads(out.stdout.strip().splitlines()[-1]))
    print("%-7s %6s %8s %8s %18s %14s" % ("impl", "tracks", "wall s", "cpu s", "cpu s/track-s", "decoded fps"))
    for r in results:
        fps = "%.1f" % r["decoded_fps_per_track"] if "decoded_fps_per_track" in r else "-"
        print("%-7s %6d %8.1f %8.2f %18.3f %14s" % (r["impl"], r["tracks"], r["seconds"], r["cpu_s"],
                                                   r["cpu_per_track_s"], fps))
    for tracks in (1, 3):
        ours = next(r for r in results if r["impl"] == "ours" and r["tracks"] == tracks)
        ref = next(r for r in results if r["impl"] == "aiortc" and r["tracks"] == tracks)
        print("%d track(s): ours uses %.2fx the reference's CPU per track" %
              (tracks, ours["cpu_per_track_s"] / ref["cpu_per_track_s"]))


if __name__ == "__main__":
    main()
