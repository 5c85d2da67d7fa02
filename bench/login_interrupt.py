"""How long Ctrl-C takes to end a browser login that is waiting for its
callback: SIGINT to a process in the wait, until its KeyboardInterrupt
handler runs. Run with the built module on PYTHONPATH:
    PYTHONPATH=build/stage/py311 python3 bench/login_interrupt.py [runs]
"""
import signal
import socket
import statistics
import subprocess
import sys
import time

CHILD = r"""
import sys, time, webbrowser
import korvane.auth as auth
webbrowser.open = lambda url: print("OPENED", flush=True) or True
try:
    auth.authenticate_with_browser("http://127.0.0.1:9", int(sys.argv[1]))
except KeyboardInterrupt:
    print("INTERRUPTED", time.monotonic(), flush=True)
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one(delay):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, str(free_port())], stdout=subprocess.PIPE, text=True)
    for line in proc.stdout:
        if line.startswith("OPENED"):
            break
    time.sleep(delay)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    line = proc.stdout.readline()
    proc.wait()
    return float(line.split()[1]) - sent


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    # Spread the signal over the poll period.
    latencies = [one(0.2 + 0.013 * i) * 1000 for i in range(runs)]
    print("Ctrl-C to KeyboardInterrupt over %d runs: median %.1f ms, max %.1f ms (goal: < 100 ms)"
          % (runs, statistics.median(latencies), max(latencies)))


if __name__ == "__main__":
    main()
