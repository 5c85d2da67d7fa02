"""Shared fixtures of the hardware tests: scripted motor buses, fake port
listings, recorded consoles and answers on standard input."""
import io
import sys
import types

import pytest

from conftest import SIM


def entry(device, description="USB Serial", manufacturer="QinHeng", vid=0x1A86, pid=0x7523, serial_number=None):
    """One entry of the serial-port enumeration."""
    return types.SimpleNamespace(device=device, description=description, manufacturer=manufacturer,
                                 vid=vid, pid=pid, serial_number=serial_number)


def native(device, description="ttyS0"):
    return entry(device, description, manufacturer=None, vid=None, pid=None, serial_number=None)


class Recorder:
    """A fixed-width console without colours that keeps what was printed."""

    def __init__(self, width=250):
        from rich.console import Console
        self.file = io.StringIO()
        self.console = Console(file=self.file, width=width, color_system=None, force_terminal=False,
                               highlight=False, legacy_windows=False)

    @property
    def text(self):
        return self.file.getvalue()

    def lines(self):
        return [line.rstrip() for line in self.text.splitlines()]


@pytest.fixture
def ports():
    import korvane.ports
    return korvane.ports


@pytest.fixture
def sim(monkeypatch):
    """The robot library's stand-in, with an empty motor script."""
    if SIM not in sys.path:
        monkeypatch.syspath_prepend(SIM)
    import lerobot.motors.sim as motors_sim
    motors_sim.reset()
    yield motors_sim
    motors_sim.reset()


@pytest.fixture
def out(monkeypatch, ports):
    """Everything the hardware modules print, on one recorded console."""
    import korvane.cameras
    import korvane.robots
    rec = Recorder()
    for mod in (ports, korvane.robots, korvane.cameras):
        monkeypatch.setattr(mod, "console", rec.console)
    return rec


@pytest.fixture
def listing(monkeypatch, ports):
    """Sets the serial ports the computer has: listing([entry(...), ...])."""
    def set_entries(entries):
        monkeypatch.setattr(ports, "_enumerate_serial_ports", lambda: list(entries))
    set_entries([])
    return set_entries


@pytest.fixture
def answers(monkeypatch):
    """Answers typed on standard input, one per line."""
    def give(*lines):
        monkeypatch.setattr(sys, "stdin", io.StringIO("".join(line + "\n" for line in lines)))
    return give
