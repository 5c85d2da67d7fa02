"""Benchmark of the live video link: CPU per streamed track and per encoded
frame, beside the frames each side encoded, the bit rate that came out of its
encoder and the picture quality of the same frames decoded.

Streams 1 and 3 tracks of 640x480 camera-like images (a moving scene with
sensor noise, a new image every 1/30 s) for a fixed time, and reports, per
track:
  fed/s, enc/s   images handed over and frames the encoder produced, per
                 track-second (our media pump sends the latest image at its
                 own pace, so it may encode fewer than it was handed);
  dec/s          frames decoded per track-second at the far end;
  cpu s/track-s  CPU seconds the process spends per track-second;
  cpu ms/frame   CPU milliseconds per encoded frame (all tracks);
  kbit/s         the encoder's output (VP8 frame bytes, before RTP);
  PSNR dB        the quality of decoded frames against the original images
                 (RGB, all pixels below the frame-number band), over the
                 frames both sides decoded (same track, same image).
The two sides, each a fresh interpreter so that the CPU figures do not mix:
  ours       WebRTCStreamer connected to headless Chromium through the test
             signalling service. The peers (the service, the browser and their
             Python drivers) run in a process of their own (live_peers.py), so
             only our own work counts as our CPU. Frames encoded and their
             bytes come from the encoder's own debug log (GStreamer's vpxenc
             category at level 5; a few lines per frame, a small cost we carry);
             decoded frames from the page's statistics.
  reference  the same images through aiortc's VP8 encoder (RGB frame -> I420
             -> VP8 -> RTP payloads), paced the same way, with our encoder's
             settings. Its CPU covers conversion, encoding and payload
             packetising, not sending, which favours it a little. Its frames
             are decoded afterwards (aiortc's VP8 decoder without its
             post-processing, which the browser does not do either).
The encoder settings are the same on both sides: libvpx VP8, realtime deadline,
cpu-used 16, no look-ahead, constant bit rate at 1 Mbit/s, keyframes only at
the start and on request, no error resilience (as the browser's own sender
with one layer), no denoiser, static threshold 1, one token partition, quantizer 4-63, undershoot
and overshoot 100 %, buffer 300/400/500 ms, one thread: what our streamer sets
on GStreamer's vp8enc plus that element's defaults (checked against the
installed GStreamer before the run).

Picture quality is taken after the timed run, while the images keep coming at
the same rate, on both sides alike: for a few seconds every frame decoded (the
page: every frame its <video> elements present) is matched to its original by
the frame number in a band of black and white blocks along its top; the first
readable one of each image per track is kept. A band that cannot be read is
counted, on both sides by the same rule, and shown.

Usage (the peer connection needs the test network namespace):
  scripts/in-netns.sh env PYTHONPATH=build/stage/py311 /usr/bin/python3 bench/webrtc_bench.py [--seconds 10]
"""
import argparse
import asyncio
import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FPS = 30
WIDTH, HEIGHT = 640, 480
BITRATE = 1_000_000
# The frame-number band: BITS blocks of BLOCK x BLOCK pixels, white for 1.
BLOCK = 16
BITS = 8
FRAMES = 60  # distinct images, shown in turn (track k starts 7k images on)
WARM_S = 2.0
QUALITY_S = 4.0  # two turns of the images

# What our streamer sets on vp8enc (src/webrtc, where it adds a track); every
# other vp8enc property is left at its default, and GST_DEFAULTS are those the
# reference mirrors (checked). The reference's libvpx configuration and
# controls (_OurSettings) are taken from these two.
OURS_VP8 = {"deadline": 1, "cpu-used": 16, "lag-in-frames": 0, "keyframe-mode": "disabled", "target-bitrate": BITRATE,
            "end-usage": "cbr", "buffer-size": 500, "buffer-initial-size": 300, "buffer-optimal-size": 400}
GST_DEFAULTS = {"error-resilient": 0, "noise-sensitivity": 0, "static-threshold": 1, "min-quantizer": 4, "max-quantizer": 63,
                "undershoot": 100, "overshoot": 100, "threads": 0, "dropframe-threshold": 0, "resize-allowed": False,
                "sharpness": 0, "auto-alt-ref": False, "max-intra-bitrate": 0}
LIBVPX_CONTROLS = {"VP8E_SET_CPUUSED": OURS_VP8["cpu-used"],
                   "VP8E_SET_NOISE_SENSITIVITY": GST_DEFAULTS["noise-sensitivity"],
                   "VP8E_SET_STATIC_THRESHOLD": GST_DEFAULTS["static-threshold"],
                   "VP8E_SET_TOKEN_PARTITIONS": 0}  # one partition: vp8enc's default "1" (checked)


def check_gst_defaults():
    """The vp8enc defaults the reference mirrors are this GStreamer's."""
    try:
        import gi
        gi.require_version("Gst", "1.0")
        from gi.repository import Gst
    except (ImportError, ValueError):
        return "not checked (no GStreamer introspection)"
    Gst.init(None)
    enc = Gst.ElementFactory.make("vp8enc")
    wrong = {k: enc.get_property(k) for k, v in GST_DEFAULTS.items() if enc.get_property(k) != v}
    token = enc.get_property("token-partitions").value_nick
    if token != "1":
        wrong["token-partitions"] = token
    if wrong:
        raise SystemExit("vp8enc's defaults changed, the reference no longer mirrors them: %r" % wrong)
    return "checked"


def draw_objects(img, i):
    """The scene's moving objects, in their places at image i."""
    import numpy as np

    for k, (cx, cy, size) in enumerate(((120, 200, 70), (400, 150, 50), (300, 350, 90))):
        ox = int(cx + 60 * np.sin((i + 10 * k) / 9.0))
        oy = int(cy + 40 * np.cos((i + 7 * k) / 11.0))
        img[max(0, oy):oy + size, max(0, ox):ox + size] = (200 - 50 * k, 60 + 60 * k, 40 + 30 * k)


def draw_number(img, n, bits=BITS):
    """Writes n into the band along an image's top: `bits` blocks, white for 1,
    the rest of the band black."""
    img[:BLOCK] = 0
    for bit in range(bits):
        if n >> bit & 1:
            img[:BLOCK, bit * BLOCK:(bit + 1) * BLOCK] = 255


def camera_frames(count=FRAMES, seed=1):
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
        draw_objects(img, i)
        img += rng.normal(0, 6, img.shape)
        img = np.clip(img, 0, 255).astype(np.uint8)
        draw_number(img, i)
        frames.append(img)
    return frames


def room_frames(count=FRAMES, seed=1):
    """A camera on a stand looking at a lit table: a still background (light
    falling off down the picture, soft shading, a textured table top), a few
    objects moving across it, and mild sensor noise."""
    import numpy as np

    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)
    fall = 1 - y / HEIGHT
    room = np.stack([100 + 40 * fall + 20 * np.sin(x / 37.0) * np.cos(y / 23.0),
                     95 + 35 * fall + 15 * np.sin(x / 53.0),
                     90 + 30 * fall + 10 * np.cos(y / 41.0)], axis=-1)
    grain = rng.normal(0, 10, (HEIGHT // 4, WIDTH // 4, 1)).repeat(4, 0).repeat(4, 1)
    room[HEIGHT // 2:] += grain[HEIGHT // 2:]
    frames = []
    for i in range(count):
        img = room.copy()
        draw_objects(img, i)
        img += rng.normal(0, 2, img.shape)
        frames.append(np.clip(img, 0, 255).astype(np.uint8))
    return frames


def frame_number(img, bits=BITS, margin=2, unclear=(60, 195)):
    """The number in an image's band, or None where the band is unreadable: a
    block whose mean level, `margin` pixels in from its edges, lies strictly
    between the two `unclear` levels (the page applies the same rule, in
    benchCollect)."""
    n = 0
    for bit in range(bits):
        block = img[margin:BLOCK - margin, bit * BLOCK + margin:(bit + 1) * BLOCK - margin]
        level = float(block.mean())
        if unclear[0] < level < unclear[1]:
            return None
        n |= (level >= 128) << bit
    return n


def psnr(decoded, original):
    """PSNR (dB) of a decoded RGB frame against its original, below the band."""
    import numpy as np

    d = decoded[BLOCK:].astype(np.float64) - original[BLOCK:].astype(np.float64)
    mse = float(np.mean(d * d))
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


class Kept:
    """The first readable decoded frame of each (track, image), scored; and
    how many decoded frames had a band that could not be read."""

    def __init__(self, frames):
        self.frames = frames
        self.scores = {}
        self.unreadable = 0
        self.seen = 0

    def offer(self, k, img):
        self.seen += 1
        i = frame_number(img)
        if i is None or i >= len(self.frames):
            self.unreadable += 1
        elif "%d:%d" % (k, i) not in self.scores:
            self.scores["%d:%d" % (k, i)] = psnr(img, self.frames[i])

    def result(self):
        return {"psnr": self.scores, "quality_frames": self.seen, "band_unreadable": self.unreadable}


def cpu_seconds():
    t = os.times()
    return t.user + t.system


def feed(streamer, names, frames, seconds, stop=None, counter=None):
    period = 1.0 / FPS
    start = time.monotonic()
    i = 0
    while True:
        now = time.monotonic()
        if now - start >= seconds or stop is not None and stop.is_set():
            return
        for k, name in enumerate(names):
            streamer.update_camera_frame(name, frames[(i + 7 * k) % len(frames)])
        if counter is not None:
            counter[0] += len(names)
        i += 1
        time.sleep(max(0.0, start + i * period - time.monotonic()))


# --------------------------------------------------------------------- ours

# Page helpers: per-track collection of presented frames (band read in the
# page, by frame_number's rule; the first readable frame of each image kept
# as RGB), and read-back of a kept frame as base64.
PAGE_HELPERS = """
window.benchCollect = (ms) => {
  const vids = Array.from(document.querySelectorAll('video'));
  const B = %(block)d, N = %(bits)d;
  const st = {kept: vids.map(() => ({})), presented: vids.map(() => 0), unreadable: vids.map(() => 0), done: 0};
  window.benchState = st;
  const until = performance.now() + ms;
  vids.forEach((v, k) => {
    const c = document.createElement('canvas');
    const g = c.getContext('2d', {willReadFrequently: true});
    const onFrame = () => {
      if (performance.now() > until) { st.done += 1; return; }
      const w = v.videoWidth, h = v.videoHeight;
      if (w && h) {
        if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
        g.drawImage(v, 0, 0);
        const band = g.getImageData(0, 0, N * B, B).data;
        let n = 0, ok = true;
        for (let bit = 0; bit < N && ok; bit++) {
          let sum = 0, count = 0;
          for (let y = 2; y < B - 2; y++) {
            for (let x = bit * B + 2; x < (bit + 1) * B - 2; x++) {
              const o = (y * N * B + x) * 4;
              sum += band[o] + band[o + 1] + band[o + 2];
              count += 3;
            }
          }
          const level = sum / count;
          if (level > 60 && level < 195) ok = false;
          else if (level >= 128) n |= 1 << bit;
        }
        st.presented[k] += 1;
        if (!ok) st.unreadable[k] += 1;
        else if (!(n in st.kept[k])) {
          const px = g.getImageData(0, 0, w, h).data;
          const rgb = new Uint8Array(w * h * 3);
          for (let i = 0, j = 0; i < px.length; i += 4, j += 3) { rgb[j] = px[i]; rgb[j + 1] = px[i + 1]; rgb[j + 2] = px[i + 2]; }
          st.kept[k][n] = [w, h, rgb];
        }
      }
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  });
  return vids.length;
};
window.benchKept = () => {
  const st = window.benchState;
  return {done: st.done, presented: st.presented, unreadable: st.unreadable,
          kept: st.kept.map((m) => Object.keys(m).map(Number))};
};
window.benchGet = (k, n) => {
  const [w, h, rgb] = window.benchState.kept[k][n];
  let bin = '';
  for (let i = 0; i < rgb.length; i += 0x8000) bin += String.fromCharCode.apply(null, rgb.subarray(i, i + 0x8000));
  return [w, h, btoa(bin)];
};
0
""" % {"block": BLOCK, "bits": BITS}


class EncoderLog:
    """Frames into and out of our encoders, from vpxenc's debug log."""

    PACKET = re.compile(r"gst_vpx_enc_process:.* packet (\d+) type 0\b")

    def __init__(self, path):
        self.path = path

    def mark(self):
        return os.path.getsize(self.path)

    def between(self, start, end):
        with open(self.path, "rb") as f:
            f.seek(start)
            text = f.read(end - start).decode("utf-8", "replace")
        sizes = [int(m.group(1)) for m in self.PACKET.finditer(text)]
        handed = sum(1 for line in text.splitlines() if "gst_vpx_enc_handle_frame:" in line and " size " not in line)
        return {"frames_in": handed, "frames_encoded": len(sizes), "encoded_bytes": sum(sizes)}


def run_ours(tracks, seconds):
    import numpy as np

    sys.path.insert(0, HERE)
    from live_session import Peers, connect_streamer
    from korvane.webrtc_streamer import WebRTCStreamer

    log = EncoderLog(os.environ["GST_DEBUG_FILE"])
    frames = camera_frames()
    names = ["cam_%d" % i for i in range(tracks)]
    peers = Peers()
    try:
        streamer = WebRTCStreamer(peers.info["service_url"], user_id="bench")
        peers.call("start_operator", user_id="bench")

        connect_streamer(streamer, names)
        peers.call("page_eval", expr=PAGE_HELPERS)

        def decoded():
            return sum(s["framesDecoded"] for s in peers.call("video_stats"))

        # Warm up: the encoders settle on the real images.
        feed(streamer, names, frames, WARM_S)
        before_decoded = decoded()
        fed = [0]
        m0, c0, t0 = log.mark(), cpu_seconds(), time.monotonic()
        feed(streamer, names, frames, seconds, counter=fed)
        cpu, wall, m1 = cpu_seconds() - c0, time.monotonic() - t0, log.mark()
        dec = decoded() - before_decoded
        enc = log.between(m0, m1)

        # Picture quality: the images keep coming while the page keeps frames.
        stop = threading.Event()
        feeder = threading.Thread(target=feed, args=(streamer, names, frames, 3600, stop))
        feeder.start()
        try:
            assert peers.call("page_eval", expr="benchCollect(%d)" % (QUALITY_S * 1000)) == tracks
            deadline = time.monotonic() + QUALITY_S + 20
            while True:
                kept = peers.call("page_eval", expr="benchKept()")
                if kept["done"] >= tracks or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
        finally:
            stop.set()
            feeder.join()
        quality = Kept(frames)
        for k, indices in enumerate(kept["kept"]):
            for n in indices:
                w, h, data = peers.call("page_eval", expr="benchGet(%d, %d)" % (k, n))
                img = np.frombuffer(base64.b64decode(data), np.uint8).reshape(h, w, 3)
                quality.offer(k, img)
        # Unreadable bands as the page counted them (it sent back readable frames only).
        result = quality.result()
        result["quality_frames"] = sum(kept["presented"])
        result["band_unreadable"] = sum(kept["unreadable"]) + quality.unreadable
        asyncio.run(streamer.close())
    finally:
        peers.close()
    return dict(result, impl="ours", tracks=tracks, seconds=wall, cpu_s=cpu, frames_fed=fed[0],
                frames_encoded=enc["frames_encoded"], frames_into_encoder=enc["frames_in"],
                encoded_bytes=enc["encoded_bytes"], frames_decoded=dec)


# ---------------------------------------------------------------- reference

class _OurSettings:
    """aiortc's libvpx binding with our encoder's settings in place of
    aiortc's own (configuration and controls), and its decoder without the
    post-processing the browser does not do."""

    def __init__(self, lib, ffi):
        self._lib, self._ffi = lib, ffi

    def __getattr__(self, name):
        return getattr(self._lib, name)

    def vpx_codec_enc_init(self, codec, iface, cfg, flags):
        lib, ffi = self._lib, self._ffi
        ours, gst = OURS_VP8, GST_DEFAULTS
        cfg.g_threads = gst["threads"]
        cfg.g_lag_in_frames = ours["lag-in-frames"]
        cfg.rc_end_usage = {"cbr": lib.VPX_CBR}[ours["end-usage"]]
        cfg.rc_target_bitrate = ours["target-bitrate"] // 1000
        cfg.rc_resize_allowed = int(gst["resize-allowed"])
        cfg.rc_min_quantizer = gst["min-quantizer"]
        cfg.rc_max_quantizer = gst["max-quantizer"]
        cfg.rc_undershoot_pct = gst["undershoot"]
        cfg.rc_overshoot_pct = gst["overshoot"]
        cfg.rc_buf_initial_sz = ours["buffer-initial-size"]
        cfg.rc_buf_optimal_sz = ours["buffer-optimal-size"]
        cfg.rc_buf_sz = ours["buffer-size"]
        cfg.kf_mode = {"disabled": lib.VPX_KF_DISABLED}[ours["keyframe-mode"]]
        # g_error_resilient (after g_timebase; the binding does not name it).
        at = ffi.offsetof("vpx_codec_enc_cfg_t", "g_timebase") + ffi.sizeof("vpx_rational_t")
        ffi.cast("uint32_t *", ffi.cast("char *", cfg) + at)[0] = gst["error-resilient"]
        return lib.vpx_codec_enc_init(codec, iface, cfg, flags)

    def vpx_codec_control_(self, codec, control, value):
        lib = self._lib
        if control == getattr(lib, "VP8_SET_POSTPROC", None):
            return lib.VPX_CODEC_OK
        for name, ours in LIBVPX_CONTROLS.items():
            if control == getattr(lib, name):
                value = self._ffi.cast("int", ours)
        return lib.vpx_codec_control_(codec, control, value)


def run_reference(tracks, seconds):
    from fractions import Fraction

    import av
    import aiortc.codecs.vpx as vpx
    from aiortc.codecs._vpx import ffi, lib
    from aiortc.jitterbuffer import JitterFrame

    vpx.lib = _OurSettings(lib, ffi)
    frames = camera_frames()
    encoders = []
    for _ in range(tracks):
        enc = vpx.Vp8Encoder()
        enc.target_bitrate = BITRATE
        encoders.append(enc)
    period = 1.0 / FPS
    stream = [[] for _ in range(tracks)]  # per track: (payloads, timestamp, phase)
    counts = {"fed": 0, "encoded": 0, "bytes": 0}

    def encode_for(duration, first, phase):
        start = time.monotonic()
        i = first
        n = 0
        while time.monotonic() - start < duration:
            for k, enc in enumerate(encoders):
                frame = av.VideoFrame.from_ndarray(frames[(i + 7 * k) % len(frames)], format="rgb24")
                frame.pts = i * 3000
                frame.time_base = Fraction(1, 90000)
                payloads, timestamp = enc.encode(frame)
                stream[k].append((payloads, timestamp, phase))
                if phase == "timed":
                    counts["fed"] += 1
                    if payloads:
                        counts["encoded"] += 1
                        counts["bytes"] += sum(len(vpx.vp8_depayload(p)) for p in payloads)
            i += 1
            n += 1
            time.sleep(max(0.0, start + n * period - time.monotonic()))
        return i

    i = encode_for(WARM_S, 0, "warm")
    c0, t0 = cpu_seconds(), time.monotonic()
    i = encode_for(seconds, i, "timed")
    cpu, wall = cpu_seconds() - c0, time.monotonic() - t0
    encode_for(QUALITY_S, i, "quality")

    # Every track decoded from its first frame (a keyframe), as the page does.
    quality = Kept(frames)
    decoded = 0
    for k in range(tracks):
        decoder = vpx.Vp8Decoder()
        for payloads, timestamp, phase in stream[k]:
            if not payloads:
                continue
            data = b"".join(vpx.vp8_depayload(p) for p in payloads)
            out = decoder.decode(JitterFrame(data=data, timestamp=timestamp))
            if phase == "timed":
                decoded += len(out)
            elif phase == "quality":
                for f in out:
                    quality.offer(k, f.to_ndarray(format="rgb24"))
    return dict(quality.result(), impl="reference", tracks=tracks, seconds=wall, cpu_s=cpu,
                frames_fed=counts["fed"], frames_encoded=counts["encoded"], frames_into_encoder=counts["fed"],
                encoded_bytes=counts["bytes"], frames_decoded=decoded)


# --------------------------------------------------------------------- main

def run_side(impl, tracks, seconds):
    env = dict(os.environ)
    log = None
    if impl == "ours":
        fd, log = tempfile.mkstemp(prefix="vpxenc-", suffix=".log")
        os.close(fd)
        env.update({"GST_DEBUG": "vpxenc:5", "GST_DEBUG_FILE": log, "GST_DEBUG_NO_COLOR": "1"})
    try:
        out = subprocess.run([sys.executable, __file__, "--run", impl, "--tracks", str(tracks),
                              "--seconds", str(seconds)], capture_output=True, text=True, env=env)
    finally:
        if log:
            os.unlink(log)
    if out.returncode != 0:
        raise SystemExit("%s with %d track(s) failed:\n%s" % (impl, tracks, out.stderr[-4000:]))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--run", choices=["ours", "reference"], help=argparse.SUPPRESS)
    ap.add_argument("--tracks", type=int, default=1, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.run:
        fn = run_ours if args.run == "ours" else run_reference
        print(json.dumps(fn(args.tracks, args.seconds)))
        return
    checked = check_gst_defaults()
    results = []
    for tracks in (1, 3):
        for impl in ("ours", "reference"):
            results.append(run_side(impl, tracks, args.seconds))
    print("%-9s %6s %6s %6s %6s %6s %14s %13s %8s %8s %9s" % (
        "impl", "tracks", "wall s", "fed/s", "enc/s", "dec/s", "cpu s/track-s", "cpu ms/frame", "kbit/s",
        "PSNR dB", "unread"))
    for tracks in (1, 3):
        pair = [r for r in results if r["tracks"] == tracks]
        common = set(pair[0]["psnr"]).intersection(pair[1]["psnr"])
        for r in pair:
            track_s = r["seconds"] * tracks
            r["cpu_per_track_s"] = r["cpu_s"] / track_s
            r["kbps_per_track"] = r["encoded_bytes"] * 8 / track_s / 1000
            r["cpu_ms_per_frame"] = 1000 * r["cpu_s"] / max(1, r["frames_encoded"])
            r["psnr_common"] = (sum(r["psnr"][key] for key in common) / len(common)) if common else None
            print("%-9s %6d %6.1f %6.1f %6.1f %6.1f %14.3f %13.2f %8.0f %8s %9s" % (
                r["impl"], tracks, r["seconds"], r["frames_fed"] / track_s, r["frames_encoded"] / track_s,
                r["frames_decoded"] / track_s, r["cpu_per_track_s"], r["cpu_ms_per_frame"], r["kbps_per_track"],
                "%.2f" % r["psnr_common"] if common else "-",
                "%d/%d" % (r["band_unreadable"], r["quality_frames"])))
        ours, ref = pair
        print("%d track(s): ours uses %.2fx the reference's CPU per track and %.2fx per encoded frame, "
              "at %.2fx its bit rate; PSNR %s over the same %d frames" % (
                  tracks, ours["cpu_per_track_s"] / ref["cpu_per_track_s"],
                  ours["cpu_ms_per_frame"] / ref["cpu_ms_per_frame"], ours["kbps_per_track"] / ref["kbps_per_track"],
                  "%+.2f dB" % (ours["psnr_common"] - ref["psnr_common"]) if common else "not measured", len(common)))
    print("(both: libvpx VP8 with the same settings, see the top of bench/webrtc_bench.py; vp8enc defaults %s)"
          % checked)


if __name__ == "__main__":
    main()
