"""What starting korvane costs, beside a Python stack that does the same job,
measured side by side in fresh processes in one run:

  - `import korvane` against importing the Python peer stack (aiortc, cv2,
    numpy, rich, aiohttp, requests): the import alone, timed inside the child
    (the interpreter's own start is left out), median of the runs;
  - the peak memory of each child right after the import (ru_maxrss);
  - `korvane --help` from start to exit, median, beside a bare interpreter
    start (`python3 -c pass`).

Run with the built module on PYTHONPATH:
    PYTHONPATH=build/stage/py311 python3 bench/startup_bench.py [runs]
The installed `korvane` script is used when this interpreter has one, else
`python3 -m korvane.cli`. The peer stack comes from Debian (python3-aiortc,
python3-opencv, python3-numpy, python3-rich, python3-aiohttp,
python3-requests; scripts/setup.sh installs them).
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

GOAL_IMPORT_RATIO = 0.3
GOAL_MEMORY_MIB = 40.0
GOAL_HELP_MS = 100.0


def timed_import(modules):
    code = CHILD.format(imports="\n".join("import " + m for m in modules))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    seconds, maxrss_kib = json.loads(out.strip().splitlines()[-1])
    return seconds, maxrss_kib / 1024.0


def wall_seconds(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    missing = []
    for m in PEER_STACK:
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
    print("goals:")
    print("  import korvane / peer stack  %.2fx  (goal <= %.1fx)  %s"
          % (ratio, GOAL_IMPORT_RATIO, verdict(ratio <= GOAL_IMPORT_RATIO)))
    print("  memory after import          %.1f MiB  (goal < %.0f MiB)  %s"
          % (ours_mib, GOAL_MEMORY_MIB, verdict(ours_mib < GOAL_MEMORY_MIB)))
    print("  korvane --help               %.1f ms  (goal < %.0f ms)  %s"
          % (help_ms, GOAL_HELP_MS, verdict(help_ms < GOAL_HELP_MS)))


if __name__ == "__main__":
    main()
