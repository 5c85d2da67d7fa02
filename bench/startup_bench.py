"""What starting korvane costs, beside a Python stack that does the same job,
measured side by side in fresh processes in one run:

  - `import korvane` against importing the Python peer stack (aiortc, cv2,
    numpy, rich, aiohttp, requests): the import alone, timed inside the child
    (the interpreter's own start is left out), median of the runs;
  - the peak memory of each child right after the import (ru_maxrss);
  - `korvane --help` from start to exit, median, beside a bare interpreter
    start (`python3 -c pass`);
  - the time to first use, import included, of each heavy part, since
    korvane defers loading what a part needs until it is first used and the
    peer stack loads everything at import:
      upload client  korvane.OrvexGrpcClient(...) (loads gRPC) against
                     grpc + numpy and a gRPC channel to the same address;
      live link      WebRTCStreamer.connect with one camera, up to its offer
                     (the peer connection, a video track and the command
                     channel; the signalling address refuses it) against
                     aiortc's RTCPeerConnection with a video track and a
                     data channel, up to setLocalDescription of its offer;
      camera probe   korvane.ports.detect_cameras(1) (loads OpenCV) against
                     cv2.VideoCapture(0) opened and released.
    Each in a fresh child, timed inside it from before its first import,
    median of the runs.

Run with the built module on PYTHONPATH:
    PYTHONPATH=build/stage/py311 python3 bench/startup_bench.py [runs]
The installed `korvane` script is used when this interpreter has one, else
`python3 -m korvane.cli`. The peer stack comes from Debian (python3-aiortc,
python3-opencv, python3-numpy, python3-rich, python3-aiohttp,
python3-requests, python3-grpcio; scripts/setup.sh installs them).
"""
import json
import os
import statistics
import subprocess
import sys
import sysconfig
import time

PEER_STACK = ("aiortc", "cv2", "numpy", "rich.console", "aiohttp", "requests")

# The child: times the import, then reports it with its peak memory so far.
CHILD = """
import json, resource, time
start = time.perf_counter()
{imports}
seconds = time.perf_counter() - start
print(json.dumps([seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss]))
"""

# First use of each heavy part, import included: (ours, the peer stack's).
# {address} is a loopback address that nothing answers on.
FIRST_USE = {
    "upload client": (
        "import korvane\n"
        "korvane.OrvexGrpcClient(server_url='grpc://{address}', user_id='bench')",
        "import grpc, numpy\n"
        "grpc.insecure_channel('{address}')"),
    "live link": (
        "import asyncio\n"
        "from korvane.webrtc_streamer import WebRTCStreamer\n"
        "s = WebRTCStreamer('http://{address}', user_id='bench')\n"
        "async def first():\n"
        "    try:\n"
        "        await s.connect(['front'])\n"
        "    except RuntimeError:\n"
        "        pass  # the offer was made; nothing answers at the address\n"
        "asyncio.run(first())\n"
        "assert s.peer_connection is not None",
        "import asyncio\n"
        "from aiortc import RTCPeerConnection, VideoStreamTrack\n"
        "async def first():\n"
        "    pc = RTCPeerConnection()\n"
        "    pc.addTrack(VideoStreamTrack())\n"
        "    pc.createDataChannel('control')\n"
        "    await pc.setLocalDescription(await pc.createOffer())\n"
        "    return pc\n"
        "pc = asyncio.run(first())"),
    "camera probe": (
        "import korvane.ports\n"
        "korvane.ports.detect_cameras(1)",
        "import cv2\n"
        "cap = cv2.VideoCapture(0)\n"
        "cap.isOpened()\n"
        "cap.release()"),
}

# The child of a first use: times the code, reports the seconds; whatever
# the code leaves open is left to the exit.
FIRST_USE_CHILD = """
import json, time
start = time.perf_counter()
exec(compile({code!r}, "first-use", "exec"))
print(json.dumps(time.perf_counter() - start), flush=True)
"""

GOAL_IMPORT_RATIO = 0.3
GOAL_MEMORY_MIB = 40.0
GOAL_HELP_MS = 100.0


def timed_import(modules):
    code = CHILD.format(imports="\n".join("import " + m for m in modules))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    seconds, maxrss_kib = json.loads(out.strip().splitlines()[-1])
    return seconds, maxrss_kib / 1024.0


def first_use_seconds(code, address):
    child = FIRST_USE_CHILD.format(code=code.replace("{address}", address))
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise SystemExit("startup_bench: a first use failed:\n%s\n%s" % (code, out.stderr[-2000:]))
    return json.loads(out.stdout.strip().splitlines()[-1])


def closed_address():
    """host:port on loopback where nothing listens (at the moment of asking)."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "127.0.0.1:%d" % s.getsockname()[1]


def wall_seconds(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    missing = []
    for m in PEER_STACK + ("grpc",):
        if subprocess.run([sys.executable, "-c", "import " + m], capture_output=True).returncode != 0:
            missing.append(m)
    if missing:
        sys.exit("startup_bench: the peer stack is incomplete here (missing: %s); run scripts/setup.sh"
                 % ", ".join(missing))
    script = os.path.join(sysconfig.get_paths()["scripts"], "korvane")
    korvane = [script] if os.path.exists(script) else [sys.executable, "-m", "korvane.cli"]
    help_cmd = korvane + ["--help"]
    bare_cmd = [sys.executable, "-c", "pass"]

    ours, peers, helps, bares = [], [], [], []
    timed_import(["korvane"])  # warm the page cache for both before measuring
    timed_import(PEER_STACK)
    for _ in range(runs):  # interleaved, so load on the machine hits both alike
        ours.append(timed_import(["korvane"]))
        peers.append(timed_import(PEER_STACK))
        helps.append(wall_seconds(help_cmd))
        bares.append(wall_seconds(bare_cmd))

    address = closed_address()
    first = {part: ([], []) for part in FIRST_USE}
    for part, (mine, theirs) in FIRST_USE.items():  # warm the page cache
        first_use_seconds(mine, address)
        first_use_seconds(theirs, address)
    for _ in range(runs):
        for part, (mine, theirs) in FIRST_USE.items():
            first[part][0].append(first_use_seconds(mine, address))
            first[part][1].append(first_use_seconds(theirs, address))

    ours_s = statistics.median(s for s, _ in ours)
    peers_s = statistics.median(s for s, _ in peers)
    ours_mib = statistics.median(m for _, m in ours)
    peers_mib = statistics.median(m for _, m in peers)
    help_ms = statistics.median(helps) * 1000
    bare_ms = statistics.median(bares) * 1000
    ratio = ours_s / peers_s

    def verdict(ok):
        return "met" if ok else "MISSED"

    print("startup, medians of %d fresh processes each (%s)" % (runs, sys.executable))
    print("  %-58s %8.1f ms  peak %6.1f MiB" % ("import korvane", ours_s * 1000, ours_mib))
    print("  %-58s %8.1f ms  peak %6.1f MiB" % ("import " + ", ".join(PEER_STACK), peers_s * 1000, peers_mib))
    print("  %-58s %8.1f ms" % (" ".join(os.path.basename(c) for c in help_cmd), help_ms))
    print("  %-58s %8.1f ms" % ("python3 -c pass", bare_ms))
    print("time to first use, import included (ours / peer stack):")
    for part, (mine, theirs) in first.items():
        m, t = statistics.median(mine), statistics.median(theirs)
        print("  %-14s %8.1f ms / %8.1f ms  = %.2fx" % (part, m * 1000, t * 1000, m / t))
    print("goals:")
    print("  import korvane / peer stack  %.2fx  (goal <= %.1fx)  %s"
          % (ratio, GOAL_IMPORT_RATIO, verdict(ratio <= GOAL_IMPORT_RATIO)))
    print("  memory after import          %.1f MiB  (goal < %.0f MiB)  %s"
          % (ours_mib, GOAL_MEMORY_MIB, verdict(ours_mib < GOAL_MEMORY_MIB)))
    print("  korvane --help               %.1f ms  (goal < %.0f ms)  %s"
          % (help_ms, GOAL_HELP_MS, verdict(help_ms < GOAL_HELP_MS)))


if __name__ == "__main__":
    main()
