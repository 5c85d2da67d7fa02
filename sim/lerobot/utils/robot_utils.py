import time

# The last stretch of a wait is spun rather than slept: a sleep can wake late.
_SPIN_S = 0.0005


def busy_wait(seconds):
    """Pauses for `seconds`; returns at once when that is zero or less."""
    if seconds <= 0:
        return
    end = time.perf_counter() + seconds
    if seconds > _SPIN_S:
        time.sleep(seconds - _SPIN_S)
    while time.perf_counter() < end:
        pass
