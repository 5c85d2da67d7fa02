"""Upload benchmark: frames with three 640x480 camera images logged into a
local Flight server that discards them, as fast as the client takes them.

Reports the frames per second delivered, the microseconds the caller spends
in each log_robot_data, and the peak memory of the process; beside them, the
raw OpenCV JPEG encoding rate of the same images on the same number of
threads (the reference the upload is measured against), and the rate of the
upload's own JPEG encoder alone on those threads (the most the upload can
deliver: what it adds to the encoding shows as the gap to it).

The upload is handed a new set of arrays for every frame, as a camera hands
over fresh images, so its encoder reads every image from memory; the two
references encode the same number of distinct images in turn, so that they
pay the same. The own encoder's rate on three images that stay in the cache
is shown beside it: the difference is the cost of reading fresh images.

    PYTHONPATH=build/stage/py311 python3 bench/upload_bench.py [--frames N] [--rounds N]

The JPEG rate tool and the discarding Flight server (C++, on gRPC) are
optional targets of the build (korvane_bench_tools), built on first use in
$KORVANE_BUILD (default: build/)."""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORKERS = 4  # the upload client's pool
H, W = 480, 640


def camera_images(n=3, seed=1):
    """Camera-like content: shapes and gradients under light sensor noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:H, 0:W].astype(np.float32)
    images = []
    for i in range(n):
        base = np.stack([
            128 + 90 * np.sin((x + 40 * i) / 70.0) * np.cos(y / 55.0),
            110 + 0.2 * x - 0.1 * y,
            150 + 60 * np.cos((x - y + 25 * i) / 90.0),
        ], axis=-1)
        for _ in range(12):  # a few objects with hard edges
            cy, cx, r = rng.integers(0, H), rng.integers(0, W), rng.integers(15, 90)
            mask = (y - cy) ** 2 + (x - cx) ** 2 < r * r
            base[mask] = rng.integers(0, 256, size=3)
        base += rng.normal(0, 3.0, size=base.shape)
        images.append(np.clip(base, 0, 255).astype(np.uint8))
    return images


def build_tools():
    """Builds the JPEG rate tool and the discarding Flight server: the build's optional bench targets."""
    build = os.environ.get("KORVANE_BUILD") or os.path.join(ROOT, "build")
    subprocess.run(["cmake", "--build", build, "--target", "korvane_bench_tools"], check=True)
    return os.path.join(build, "bench", "jpeg_rate"), os.path.join(build, "bench", "discard_server")


def jpeg_limit(tool, raw, count, threads, seconds, per_frame, encoder="opencv"):
    """The encoding rate of the `count` images in `raw`, in frames of `per_frame` images."""
    out = json.loads(subprocess.run([tool, raw, str(count), str(H), str(W), str(threads), str(seconds), encoder],
                                    check=True, capture_output=True, text=True).stdout)
    out["frames_per_second"] = out["images_per_second"] / per_frame
    return out


def in_flight_sets(window):
    """How many distinct sets of arrays the upload cycles through."""
    return 2 * window + 1


class DiscardServer:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def puts(self):
        self.proc.stdin.write("stats\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())["puts"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def run_upload(server_path, images, frames, window):
    from korvane.grpc_client import OrvexGrpcClient

    server = DiscardServer(server_path)
    try:
        client = OrvexGrpcClient("127.0.0.1:%d" % server.port, user_id="bench")
        state = np.linspace(-1, 1, 6).astype(np.float32)
        action = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]
        observation = {"observation.images.front": images[0], "observation.images.wrist": images[1],
                       "observation.images.side": images[2], "state": state}
        # warm-up: connection set-up and first encodings
        for _ in range(8):
            client.log_robot_data(dict(observation, timestamp=time.time()), action)
        client.wait_pending(30)
        base = server.puts()

        # A camera hands over new arrays every frame: cycle through many
        # distinct arrays (more sets than frames in flight, so none is handed
        # over again while still queued), made before the clock starts so that
        # the timed loop measures the upload, not numpy copying images on the
        # caller's thread.
        sets = in_flight_sets(window)
        fresh = [{key: (value.copy() if key.startswith("observation.images.") else value)
                  for key, value in observation.items()} for _ in range(sets)]

        costs = []
        start = time.perf_counter()
        for i in range(frames):
            # Keep at most `window` frames in flight: the rate at which the
            # client takes frames is the rate at which it delivers them.
            # The pending list is pruned only when a frame is logged: count
            # the uploads not finished yet, and wait (asleep, as a camera
            # between frames) for the oldest of them when there are too many.
            while True:
                unfinished = [h for h in client._pending_futures if not h.done()]
                if len(unfinished) < window:
                    break
                unfinished[0].result(30)
            obs = dict(fresh[i % sets])
            obs["timestamp"] = time.time()
            t = time.perf_counter_ns()
            client.log_robot_data(obs, action)
            costs.append((time.perf_counter_ns() - t) / 1000.0)
        client.shutdown()
        elapsed = time.perf_counter() - start
        delivered = server.puts() - base
        return {
            "frames": frames,
            "delivered": delivered,
            "seconds": elapsed,
            "frames_per_second": delivered / elapsed,
            "caller_us_mean": statistics.fmean(costs),
            "caller_us_median": statistics.median(costs),
            "caller_us_p99": sorted(costs)[int(len(costs) * 0.99)],
        }
    finally:
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    # About as long as the encoding rates are measured (--limit-seconds).
    parser.add_argument("--frames", type=int, default=3000)
    parser.add_argument("--window", type=int, default=4 * WORKERS, help="frames in flight at most")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--limit-seconds", type=float, default=3.0)
    args = parser.parse_args()

    jpeg_tool, server = build_tools()
    images = camera_images()
    folder = tempfile.mkdtemp(prefix="korvane-bench-")
    hot = os.path.join(folder, "hot.rgb")
    with open(hot, "wb") as f:
        for img in images:
            f.write(np.ascontiguousarray(img).tobytes())
    # As many distinct images as the upload has in its sets of arrays.
    fresh_sets = in_flight_sets(args.window)
    fresh = os.path.join(folder, "fresh.rgb")
    with open(fresh, "wb") as f:
        for _ in range(fresh_sets):
            for img in images:
                f.write(np.ascontiguousarray(img).tobytes())
    fresh_count = fresh_sets * len(images)

    print("frames with 3 x %dx%d camera images, %d upload workers, up to %d frames in flight, %d rounds" % (
        W, H, WORKERS, args.window, args.rounds))
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    rounds = []
    for r in range(args.rounds):
        limit = jpeg_limit(jpeg_tool, fresh, fresh_count, WORKERS, args.limit_seconds, per_frame=len(images))
        own = jpeg_limit(jpeg_tool, fresh, fresh_count, WORKERS, args.limit_seconds, per_frame=len(images),
                         encoder="korvane")
        own_hot = jpeg_limit(jpeg_tool, hot, len(images), WORKERS, args.limit_seconds, per_frame=len(images),
                             encoder="korvane")
        upload = run_upload(server, images, args.frames, args.window)
        limit["own_frames_per_second"] = own["frames_per_second"]
        limit["own_hot_frames_per_second"] = own_hot["frames_per_second"]
        rounds.append((upload, limit))
        print("round %d: delivered %.1f frames/s (%d of %d), JPEG limit %.1f frames/s (%.2fx), own encoder alone "
              "%.1f frames/s (%.1f with hot images), caller %.1f us mean" % (
                  r + 1, upload["frames_per_second"], upload["delivered"], upload["frames"],
                  limit["frames_per_second"], upload["frames_per_second"] / limit["frames_per_second"],
                  own["frames_per_second"], own_hot["frames_per_second"], upload["caller_us_mean"]))
    rss_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    def median(f):
        return statistics.median(f(u, l) for u, l in rounds)

    fps = median(lambda u, l: u["frames_per_second"])
    lim = median(lambda u, l: l["frames_per_second"])
    print()
    print("delivered:        %7.1f frames/s (median of rounds)" % fps)
    print("JPEG limit:       %7.1f frames/s (raw OpenCV, RGB to BGR and quality 95, on %d threads; %.0f bytes "
          "per image)" % (lim, WORKERS, rounds[0][1]["mean_jpeg_bytes"]))
    shares = sorted(u["frames_per_second"] / l["frames_per_second"] for u, l in rounds)
    print("share of limit:   %7.1f %% (median of the rounds' shares: %.1f %%, range %.1f to %.1f %%)" % (
        100.0 * fps / lim, 100.0 * statistics.median(shares), 100.0 * shares[0], 100.0 * shares[-1]))
    print("own encoder:      %7.1f frames/s alone (median), %.1f %% of the limit; the upload delivers %.1f %% of it"
          % (median(lambda u, l: l["own_frames_per_second"]),
             100.0 * median(lambda u, l: l["own_frames_per_second"] / l["frames_per_second"]),
             100.0 * median(lambda u, l: u["frames_per_second"] / l["own_frames_per_second"])))
    print("own encoder, hot: %7.1f frames/s alone on %d images that stay in the cache (median); the upload delivers "
          "%.1f %% of it" % (median(lambda u, l: l["own_hot_frames_per_second"]), len(images),
                             100.0 * median(lambda u, l: u["frames_per_second"] / l["own_hot_frames_per_second"])))
    print("caller per frame: %7.1f us mean, %.1f us median, %.1f us p99 (median of rounds)" % (
        median(lambda u, l: u["caller_us_mean"]), median(lambda u, l: u["caller_us_median"]),
        median(lambda u, l: u["caller_us_p99"])))
    print("peak memory:      %7.1f MB (process peak RSS; %.1f MB before the runs)" % (
        rss_peak / 1024.0, rss_before / 1024.0))


if __name__ == "__main__":
    sys.exit(main())
