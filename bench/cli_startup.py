"""How long `korvane --help` takes from start to exit, beside a bare
interpreter start (`python3 -c pass`) and `import korvane` measured in the
same run. Run with the built module on PYTHONPATH:
    PYTHONPATH=build/stage/py311 python3 bench/cli_startup.py [runs]
The installed `korvane` script is used when this interpreter has one, else
`python3 -m korvane.cli`.
"""
import os
import statistics
import subprocess
import sys
import sysconfig
import time


def median_seconds(cmd, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 21
    script = os.path.join(sysconfig.get_paths()["scripts"], "korvane")
    korvane = [script] if os.path.exists(script) else [sys.executable, "-m", "korvane.cli"]
    rows = [
        ("python3 -c pass", [sys.executable, "-c", "pass"]),
        ("python3 -c 'import korvane'", [sys.executable, "-c", "import korvane"]),
        (" ".join(os.path.basename(c) for c in korvane) + " --help", korvane + ["--help"]),
    ]
    base = None
    for name, cmd in rows:
        seconds = median_seconds(cmd, runs)
        base = base or seconds
        print("%-34s median %7.1f ms  (%.1fx the bare start, %d runs)" % (name, seconds * 1000, seconds / base, runs))


if __name__ == "__main__":
    main()
