"""Benchmark of the live video link: CPU per streamed track, beside the bit
rate each side achieved and the picture quality that comes out of its encoder.

Streams 1 and 3 tracks of 640x480 camera-like images (a moving scene with
sensor noise, a new image every 1/30 s) for a fixed time, and reports, per
track:
  cpu s/track-s  CPU seconds our process spends per track-second;
  kbit/s         the achieved bit rate of the encoded video (payload bytes);
  PSNR dB        the quality of decoded frames against the original images
                 (RGB, all pixels below the frame-number band, mean over
                 sampled frames).
The two sides:
  ours    WebRTCStreamer connected to headless Chromium through the test
          signalling service (tests/peers). The bit rate is the page's
          inbound-rtp bytesReceived; the PSNR is measured on the frames the
          browser decoded, read back from its <video> elements (after the
          timed run, while the images keep coming at the same rate, so the
          read-back costs our process nothing in the timed run).
  aiortc  the same images through aiortc's VP8 encoder, paced the same way
          (RGB frame -> I420 -> VP8 -> RTP payloads): the reference. Its CPU
          covers conversion, encoding and payload packetising, not sending;
          its payloads are decoded afterwards with aiortc's VP8 decoder for the
          PSNR. Not sending favours the reference a little.
Each image carries its frame number in a band of black and white blocks along
its top, so that a decoded frame can be matched to its original.

The encoder settings differ, and say what the figures compare (both VP8,
realtime deadline, constant bit rate at 1 Mbit/s, no look-ahead frames):
  ours    GStreamer vp8enc: cpu-used=16 (the fastest realtime preset),
          keyframe-max-dist=60, error-resilient=partitions, noise-sensitivity=0
          (no denoiser), static-threshold=1, one token partition, quantizer
          4-63, undershoot/overshoot 100/100 %, buffer 4000/5000/6000 ms
          (initial/optimal/size), 1 thread;
  aiortc  libvpx through aiortc: cpu-used=-6 (slower, better), automatic
          keyframes at most every 3000 frames, no error resilience,
          noise-sensitivity=4 (denoiser on), static-threshold=1, one token
          partition, quantizer 2-56, undershoot/overshoot 100/15 %, buffer
          500/600/1000 ms, 1 thread at 640x480.
So a lower CPU figure for ours is only a like-for-like win where its bit rate
stays near the target and its PSNR near the reference's.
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
# The frame-number band: BITS blocks of BLOCK x BLOCK pixels, white for 1.
BLOCK = 16
BITS = 8
SAMPLES = 12  # decoded frames compared per track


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
        img = np.clip(img, 0, 255).astype(np.uint8)
        img[:BLOCK] = 0
        for bit in range(BITS):
            if i >> bit & 1:
                img[:BLOCK, bit * BLOCK:(bit + 1) * BLOCK] = 255
        frames.append(img)
    return frames


def frame_number(img):
    """The number in an image's band, or None where the band is unreadable."""
    n = 0
    for bit in range(BITS):
        block = img[2:BLOCK - 2, bit * BLOCK + 2:(bit + 1) * BLOCK - 2]
        level = float(block.mean())
        if 60 < level < 195:
            return None
        n |= (level >= 128) << bit
    return n


def psnr(decoded, original):
    """PSNR (dB) of a decoded RGB frame against its original, below the band."""
    import numpy as np

    d = decoded[BLOCK:].astype(np.float64) - original[BLOCK:].astype(np.float64)
    mse = float(np.mean(d * d))
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


# Page helpers, installed by the benchmark: payload bytes received per video
# stream, and the frame a <video> element shows, as base64 RGB.
PAGE_HELPERS = """
window.benchBytes = async () => {
  const out = [];
  (await state.pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') out.push([s.mid, s.bytesReceived || 0]);
  });
  out.sort();
  return out.map((x) => x[1]);
};
window.benchGrab = (k) => {
  const v = document.querySelectorAll('video')[k];
  if (!v || !v.videoWidth) return null;
  const c = document.createElement('canvas');
  c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  const px = g.getImageData(0, 0, c.width, c.height).data;
  const rgb = new Uint8Array(c.width * c.height * 3);
  for (let i = 0, j = 0; i < px.length; i += 4, j += 3) { rgb[j] = px[i]; rgb[j + 1] = px[i + 1]; rgb[j + 2] = px[i + 2]; }
  let bin = '';
  for (let i = 0; i < rgb.length; i += 0x8000) bin += String.fromCharCode.apply(null, rgb.subarray(i, i + 0x8000));
  return [c.width, c.height, btoa(bin)];
};
0
"""


def cpu_seconds():
    t = os.times()
    return t.user + t.system


def run_ours(tracks, seconds):
    import base64
    import threading

    import numpy as np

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
            page.eval(PAGE_HELPERS)

            def decoded():
                return sum(s["framesDecoded"] for s in page.eval("videoStats()"))

            # Warm up: the encoders settle on the real images.
            feed(streamer, names, frames, 2.0)
            before_frames, before_bytes = decoded(), page.eval("benchBytes()")
            c0, t0 = cpu_seconds(), time.monotonic()
            feed(streamer, names, frames, seconds)
            cpu, wall = cpu_seconds() - c0, time.monotonic() - t0
            decoded_fps = (decoded() - before_frames) / wall / tracks
            after_bytes = page.eval("benchBytes()")
            kbps = [(b - a) * 8 / wall / 1000 for a, b in zip(before_bytes, after_bytes)]

            # Picture quality: the images keep coming while the page's frames are read back.
            stop = threading.Event()
            feeder = threading.Thread(target=feed, args=(streamer, names, frames, 3600, stop))
            feeder.start()
            try:
                scores = []
                for n in range(SAMPLES * 3):
                    if len(scores) >= SAMPLES * tracks:
                        break
                    for k in range(tracks):
                        got = page.eval("benchGrab(%d)" % k)
                        if not got:
                            continue
                        w, h, data = got
                        img = np.frombuffer(base64.b64decode(data), np.uint8).reshape(h, w, 3)
                        i = frame_number(img)
                        if i is None or i >= len(frames):
                            continue
                        # Track k shows frames[(i + 7k) % n]; its band carries that number.
                        scores.append(psnr(img, frames[i]))
                    time.sleep(0.25)
            finally:
                stop.set()
                feeder.join()
            asyncio.run(streamer.close())
            page.close()
        finally:
            browser.close()
    return {"impl": "ours", "tracks": tracks, "seconds": wall, "cpu_s": cpu,
            "cpu_per_track_s": cpu / (wall * tracks), "decoded_fps_per_track": decoded_fps,
            "kbps_per_track": sum(kbps) / max(1, len(kbps)), "psnr_db": float(np.mean(scores)) if scores else None,
            "psnr_samples": len(scores)}


def feed(streamer, names, frames, seconds, stop=None):
    period = 1.0 / FPS
    start = time.monotonic()
    i = 0
    while True:
        now = time.monotonic()
        if now - start >= seconds or stop is not None and stop.is_set():
            return
        for k, name in enumerate(names):
            streamer.update_camera_frame(name, frames[(i + 7 * k) % len(frames)])
        i += 1
        time.sleep(max(0.0, start + i * period - time.monotonic()))


def run_aiortc(tracks, seconds):
    from fractions import Fraction

    import av
    import numpy as np
    from aiortc.codecs.vpx import Vp8Decoder, Vp8Encoder, vp8_depayload
    from aiortc.jitterbuffer import JitterFrame

    frames = camera_frames()
    encoders = []
    for _ in range(tracks):
        enc = Vp8Encoder()
        enc.target_bitrate = BITRATE
        encoders.append(enc)
    period = 1.0 / FPS
    sent = [0] * tracks  # payload bytes per track
    kept = []  # track 0's output: (original index, payloads, timestamp, in the timed run)

    def encode_for(duration, first, keep):
        start = time.monotonic()
        i = first
        n = 0
        while time.monotonic() - start < duration:
            for k, enc in enumerate(encoders):
                index = (i + 7 * k) % len(frames)
                frame = av.VideoFrame.from_ndarray(frames[index], format="rgb24")
                frame.pts = i * 3000
                frame.time_base = Fraction(1, 90000)
                payloads, timestamp = enc.encode(frame)
                if keep:
                    sent[k] += sum(len(p) for p in payloads)
                if k == 0:
                    kept.append((index, payloads, timestamp, keep))
            i += 1
            n += 1
            time.sleep(max(0.0, start + n * period - time.monotonic()))
        return i

    i = encode_for(2.0, 0, False)
    c0, t0 = cpu_seconds(), time.monotonic()
    encode_for(seconds, i, True)
    cpu, wall = cpu_seconds() - c0, time.monotonic() - t0

    # Decode track 0 from its first frame (a keyframe), and compare SAMPLES
    # frames spread over the timed run.
    decoder = Vp8Decoder()
    scores = []
    timed = sum(1 for entry in kept if entry[3])
    step = max(1, timed // SAMPLES)
    n = 0
    for index, payloads, timestamp, in_run in kept:
        data = b"".join(vp8_depayload(p) for p in payloads)
        out = decoder.decode(JitterFrame(data=data, timestamp=timestamp))
        if not in_run:
            continue
        n += 1
        if out and n % step == 0:
            img = out[0].to_ndarray(format="rgb24")
            assert frame_number(img) == index
            scores.append(psnr(img, frames[index]))
    return {"impl": "aiortc", "tracks": tracks, "seconds": wall, "cpu_s": cpu,
            "cpu_per_track_s": cpu / (wall * tracks), "kbps_per_track": sum(sent) * 8 / wall / 1000 / tracks,
            "psnr_db": float(np.mean(scores)) if scores else None, "psnr_samples": len(scores)}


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
    print("%-7s %6s %8s %8s %15s %10s %8s %12s" % ("impl", "tracks", "wall s", "cpu s", "cpu s/track-s",
                                                   "kbit/s", "PSNR dB", "decoded fps"))
    for r in results:
        fps = "%.1f" % r["decoded_fps_per_track"] if "decoded_fps_per_track" in r else "-"
        q = "%.2f" % r["psnr_db"] if r.get("psnr_db") is not None else "-"
        print("%-7s %6d %8.1f %8.2f %15.3f %10.0f %8s %12s" % (r["impl"], r["tracks"], r["seconds"], r["cpu_s"],
                                                             r["cpu_per_track_s"], r["kbps_per_track"], q, fps))
    for tracks in (1, 3):
        ours = next(r for r in results if r["impl"] == "ours" and r["tracks"] == tracks)
        ref = next(r for r in results if r["impl"] == "aiortc" and r["tracks"] == tracks)
        dq = ("%+.2f dB PSNR" % (ours["psnr_db"] - ref["psnr_db"])
              if ours.get("psnr_db") is not None and ref.get("psnr_db") is not None else "PSNR not measured")
        print("%d track(s): ours uses %.2fx the reference's CPU per track, at %.2fx its bit rate and %s" %
              (tracks, ours["cpu_per_track_s"] / ref["cpu_per_track_s"],
               ours["kbps_per_track"] / ref["kbps_per_track"], dq))
    print("(settings: see the top of bench/webrtc_bench.py; both VP8 realtime CBR at %d kbit/s)" % (BITRATE // 1000))


if __name__ == "__main__":
    main()
