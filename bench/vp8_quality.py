"""Picture quality of the live video's encoder settings against aiortc's own, on
the same frames, with no browser and no clock: what the page's PSNR figure
(bench/video_latency.py) measures, without the run-to-run spread of a live run.

A camera hands over images at a given rate; a track is pulled at 30 Hz and
each pull takes the newest image, as our media pump does with a camera it
keeps up with. Every pulled frame goes through aiortc's libvpx binding twice:
  korvane  with our streamer's settings (bench/webrtc_bench.py's reference:
           the settings our streamer sets on vp8enc plus that element's
           defaults, checked against the installed GStreamer);
  aiortc   with aiortc's own VP8 settings (its denoiser, speed 6, quantizer
           2-56, 1 s rate-control buffer) at a fixed target bit rate; at the
           page its rate control is driven by the browser's estimate, which
           settles at 1.2-1.35 Mbit/s there, so both 1.0 and 1.25 are run.
Every frame is decoded (without post-processing, as the browser) and scored
against its original, RGB below the stamp band (the page's rule). Figures per
rate and sender, over all frames after the first two seconds:
  kbit/s      the encoder's output;
  PSNR        mean over all frames, dB;
  every 31st  the spread of the mean over the frames a reader taking every
              31st frame would see (over its offsets): the page's sampling;
  every 30th  the same for every 30th frame: a stride that shares the scene
              cycle and the camera's ratio reads a handful of scenes only.
The images are the page benchmark's ("room" by default, "drift" its harder
scene): 60 scenes in turn, stamped with their number.

Usage:
  /usr/bin/python3 bench/vp8_quality.py [--camera-fps 10,29.97,30,60] [--seconds 30] [--scene room]
"""
import argparse
import math
import os
import statistics
import sys
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from webrtc_bench import FPS, _OurSettings, check_gst_defaults, psnr  # noqa: E402
from video_latency import scenes, stamped  # noqa: E402

WARM_S = 2.0


def pulled_images(camera_fps, seconds, phase=0.37):
    """The number of the image each 30 Hz pull takes: the newest one handed
    over by then (the camera's first image comes `phase` of its period after
    the first pull's slot)."""
    return [int(math.floor((k / FPS + phase / camera_fps) * camera_fps)) for k in range(int(seconds * FPS))]


def encode_decode(images, pictures, own_settings, bitrate):
    """PSNR of every frame and the bytes of each, through aiortc's encoder
    with korvane's settings (own_settings False) or its own."""
    import av
    import aiortc.codecs.vpx as vpx
    from aiortc.codecs._vpx import ffi, lib
    from aiortc.jitterbuffer import JitterFrame

    vpx.lib = lib if own_settings else _OurSettings(lib, ffi)
    try:
        enc, dec = vpx.Vp8Encoder(), vpx.Vp8Decoder()
        enc.target_bitrate = bitrate
        scores, sizes = [], []
        for k, n in enumerate(images):
            original = stamped(pictures, n, 0)
            frame = av.VideoFrame.from_ndarray(original, format="rgb24")
            frame.pts, frame.time_base = k * 3000, Fraction(1, 90000)
            payloads, timestamp = enc.encode(frame)
            data = b"".join(vpx.vp8_depayload(p) for p in payloads)
            sizes.append(len(data))
            out = dec.decode(JitterFrame(data=data, timestamp=timestamp)) if data else []
            scores.append(psnr(out[-1].to_ndarray(format="rgb24"), original) if out else None)
        return scores, sizes
    finally:
        vpx.lib = lib


def strided_spread(scores, stride):
    """The smallest and largest mean over scores[offset::stride]."""
    means = [statistics.fmean(s for s in scores[k::stride] if s is not None) for k in range(stride)]
    return min(means), max(means)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--camera-fps", default="10,29.97,30,60", help="hand-over rates, Hz, comma-separated")
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--scene", choices=["room", "drift"], default="room")
    ap.add_argument("--aiortc-kbps", default="1000,1250", help="aiortc's target bit rates, comma-separated")
    args = ap.parse_args()
    checked = check_gst_defaults()
    pictures = scenes(args.scene)
    senders = [("korvane", False, 1_000_000)] + [
        ("aiortc %s" % k, True, int(k) * 1000) for k in args.aiortc_kbps.split(",")]
    skip = int(WARM_S * FPS)
    print("%-8s %-14s %8s %8s %17s %17s" % ("rate Hz", "sender", "kbit/s", "PSNR dB", "every 31st", "every 30th"))
    for rate in (float(r) for r in args.camera_fps.split(",")):
        images = pulled_images(rate, args.seconds)
        rows = {}
        for name, own, bitrate in senders:
            scores, sizes = encode_decode(images, pictures, own, bitrate)
            scores, sizes = scores[skip:], sizes[skip:]
            mean = statistics.fmean(s for s in scores if s is not None)
            rows[name] = mean
            print("%-8g %-14s %8.0f %8.2f %8.2f..%-7.2f %8.2f..%-7.2f" % (
                rate, name, sum(sizes) * 8 / 1000 / (len(sizes) / FPS), mean,
                *strided_spread(scores, 31), *strided_spread(scores, 30)), flush=True)
        print("%-8g korvane - aiortc: %s" % (rate, ", ".join(
            "%+.2f dB (%s)" % (rows["korvane"] - v, k) for k, v in rows.items() if k != "korvane")))
    print("(korvane's settings: see the top of bench/webrtc_bench.py; vp8enc defaults %s)" % checked)


if __name__ == "__main__":
    main()
