"""Motor-port discovery time against the slowest single port scan, on the
simulated motor buses: N USB ports whose scans each take DELAY seconds per
motor family. Parallel scanning should keep the total near the slowest scan,
whatever N. Run with the built module on PYTHONPATH:
    PYTHONPATH=build/stage/py311 python3 bench/discovery_parallel.py [delay]
"""
import os
import sys
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "sim"))

import korvane.ports as ports  # noqa: E402
import lerobot.motors.sim as sim  # noqa: E402


def run(n, delay):
    devices = ["/dev/ttyUSB%d" % i for i in range(n)]
    ports._enumerate_serial_ports = lambda: [
        types.SimpleNamespace(device=d, description="CH340", manufacturer=None, vid=0x1A86, pid=0x7523,
                              serial_number="S%d" % i) for i, d in enumerate(devices)]
    # Half the ports answer as Dynamixel, so their scan tries Feetech first (two scans).
    sim.configure({d: ({"dynamixel": {57600: [1, 2, 3]}} if i % 2 else {"feetech": {1000000: [1, 2, 3]}})
                   | {"scan_delay": delay} for i, d in enumerate(devices)})
    t0 = time.monotonic()
    found = ports.find_robot_ports(verbose=False)
    took = time.monotonic() - t0
    assert len(found) == n
    slowest = 2 * delay if n > 1 else delay
    return took, slowest


def main():
    delay = float(sys.argv[1]) if len(sys.argv) > 1 else 0.25
    print("%6s %10s %10s %10s %8s" % ("ports", "took (s)", "slowest", "serial", "ratio"))
    for n in (1, 2, 4, 8, 16, 32):
        took, slowest = run(n, delay)
        serial = delay * (n + n // 2)
        print("%6d %10.3f %10.3f %10.3f %8.2f" % (n, took, slowest, serial, took / slowest))


if __name__ == "__main__":
    main()
