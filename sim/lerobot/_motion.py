"""Shared pieces of the simulated arms."""
import math
import time

# The joints of every simulated arm model, in the order their readings appear.
ARM_MOTORS = ("shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll", "gripper")

# Per joint: (centre, amplitude, frequency in Hz, phase). Joint values are in
# degrees, the gripper in percent open.
_PATH = {
    "shoulder_pan": (0.0, 40.0, 0.11, 0.0),
    "shoulder_lift": (-20.0, 25.0, 0.07, 1.3),
    "elbow_flex": (30.0, 35.0, 0.09, 2.1),
    "wrist_flex": (10.0, 30.0, 0.13, 0.4),
    "wrist_roll": (0.0, 60.0, 0.05, 2.9),
    "gripper": (50.0, 45.0, 0.17, 0.8),
}


def leader_position(motor, t):
    """Where a hand-moved leader joint is t seconds after it was connected: a smooth path."""
    centre, amp, freq, phase = _PATH[motor]
    return centre + amp * math.sin(2.0 * math.pi * freq * t + phase)


def rest_position(motor):
    return _PATH[motor][0]


def now():
    return time.perf_counter()
