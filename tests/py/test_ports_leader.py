"""Leader detection by motion on scripted motor buses."""
import logging

import pytest

from hardware_support import answers, out, ports, sim  # noqa: F401

# Needs neither numpy nor a camera: runs on every interpreter built.
pytestmark = pytest.mark.portable

IDS = [1, 2, 3]


def port(ports, device, motor_type="feetech", ids=IDS, baudrate=1000000):
    return ports.PortInfo(device, "USB", None, 0x1A86, 1, None, list(ids) if ids is not None else None, baudrate, motor_type)


def arm(positions, family="feetech", baud=1000000, ids=IDS, **extra):
    return dict({family: {baud: list(ids)}, "positions": positions}, **extra)


STILL = {1: [2000], 2: [1500], 3: [0]}


MOTION_CASES = [
    # (name, positions of a, positions of b, expected leader ("a", "b" or None for the fallback))
    ("a_moved_31", {1: [100, 100, 131, 131]}, STILL, "a"),
    ("b_moved", STILL, {2: [500, 400, 300, 450]}, "b"),
    ("exactly_threshold", {1: [0, 30, 0]}, STILL, None),
    ("both_moved_larger_wins", {1: [0, 200]}, {1: [0, 150]}, "a"),
    ("both_moved_equal", {1: [0, 200]}, {3: [0, -200]}, None),
    ("away_and_back_counts_once", {1: [0, 20, 0, -20, 0]}, STILL, None),  # 20 + ... farthest is 20
    ("three_motors_add_up", {1: [0, 12], 2: [10, 22, 10], 3: [5, -7]}, STILL, "a"),
    ("failed_first_read", {1: ["error", 500, 900]}, STILL, None),
    ("failed_later_reads_skipped", {1: [0, "error", "short", 40]}, STILL, "a"),
]


@pytest.mark.parametrize("name,pos_a,pos_b,leader", MOTION_CASES, ids=[c[0] for c in MOTION_CASES])
def test_motion_decides(ports, sim, out, answers, name, pos_a, pos_b, leader):
    sim.configure({"/dev/a": arm(pos_a), "/dev/b": arm(pos_b)})
    a, b = port(ports, "/dev/a"), port(ports, "/dev/b")
    answers("2")
    result = ports.detect_leader_by_motion(a, b, duration=0.6)
    lines = out.lines()
    assert lines[:3] == ["", "Move the LEADER arm now (the arm you control by hand).", "Keep the other arm still."]
    if leader == "a":
        assert result[0] is a and result[1] is b
        assert lines[-1] == "Detected leader: /dev/a"
    elif leader == "b":
        assert result[0] is b and result[1] is a
        assert lines[-1] == "Detected leader: /dev/b"
    else:
        assert result == (b, a)  # the operator's answer "2"
        assert "Could not detect motion automatically." in lines
    assert sim.open_ports() == []


def test_samples_every_tenth_of_a_second(ports, sim, out, answers):
    sim.configure({"/dev/a": arm({1: [0, 50]}), "/dev/b": arm(STILL)})
    ports.detect_leader_by_motion(port(ports, "/dev/a"), port(ports, "/dev/b"), duration=1.0)
    reads = [e for e in sim.events("read") if e[1] == "/dev/a" and e[2] == 1]
    assert 8 <= len(reads) <= 12  # first reading + about ten samples
    assert [e[0] for e in sim.events() if e[0] in ("connect", "set_baudrate")] == \
        ["connect", "set_baudrate", "connect", "set_baudrate"]
    assert all(e[2] is False for e in sim.events("connect"))  # no handshake


def test_no_window_still_opens_reads_and_closes(ports, sim, out, answers):
    sim.configure({"/dev/a": arm({1: [0, 500]}), "/dev/b": arm(STILL)})
    answers("1")
    a, b = port(ports, "/dev/a"), port(ports, "/dev/b")
    assert ports.detect_leader_by_motion(a, b, duration=0) == (a, b)
    assert len(sim.events("read")) == 6  # one reading of each motor of both arms
    assert [e[1] for e in sim.events("close")] == ["/dev/a", "/dev/b"]


def test_port_without_ids_and_dynamixel_registers(ports, sim, out):
    sim.configure({"/dev/a": arm({}, ids=[]), "/dev/b": arm({5: [0, 0, 100]}, family="dynamixel", baud=57600, ids=[5])})
    a = port(ports, "/dev/a", ids=None)
    b = port(ports, "/dev/b", motor_type="dynamixel", ids=[5], baudrate=57600)
    assert ports.detect_leader_by_motion(a, b, duration=0.4) == (b, a)
    assert {e[1] for e in sim.events("read")} == {"/dev/b"}


@pytest.mark.parametrize("types", [(None, "feetech"), ("feetech", "")])
def test_missing_motor_type(ports, sim, out, types):
    logging.getLogger("lerobot").setLevel(logging.DEBUG)
    with pytest.raises(ValueError, match="Both ports must have a known motor_type before motion detection"):
        ports.detect_leader_by_motion(port(ports, "/dev/a", types[0]), port(ports, "/dev/b", types[1]))
    assert "Move the LEADER arm now" in out.text
    assert sim.events() == []
    assert logging.getLogger("lerobot").level == logging.DEBUG


def test_unknown_motor_type(ports, sim, out):
    with pytest.raises(KeyError, match="servo"):
        ports.detect_leader_by_motion(port(ports, "/dev/a"), port(ports, "/dev/b", "servo"))
    assert sim.events() == []


@pytest.fixture
def lerobot_logger():
    logger = logging.getLogger("lerobot")
    old = logger.level
    yield logger
    logger.setLevel(old)


def test_logger_lowered_while_sampling_and_restored(ports, sim, out, lerobot_logger):
    seen = []
    sim.configure({"/dev/a": arm({1: [0, 100]}), "/dev/b": arm(STILL)})
    real_read = sim.SimMotorsBus._read

    def spy(self, *args, **kwargs):
        seen.append(lerobot_logger.level)
        return real_read(self, *args, **kwargs)

    sim.SimMotorsBus._read = spy
    try:
        lerobot_logger.setLevel(logging.NOTSET)
        ports.detect_leader_by_motion(port(ports, "/dev/a"), port(ports, "/dev/b"), duration=0.2)
    finally:
        sim.SimMotorsBus._read = real_read
    assert set(seen) == {logging.WARNING}
    assert lerobot_logger.level == logging.NOTSET  # no level of its own again


FAILURES = [
    # (name, script changes, error, ports left open, bus events expected to include)
    ("second_bus_fails_to_connect", {"/dev/b": {"connect_error": "busy"}}, ConnectionError),
    ("first_bus_baud_rate_fails", {"/dev/a": {"baudrate_error": "bad baud"}}, ConnectionError),
    ("second_device_missing", {"/dev/b": None}, ConnectionError),
    ("interrupt_in_window", {"/dev/a": {"positions": {1: [0, 0, "interrupt"]}}}, KeyboardInterrupt),
    ("interrupt_at_first_reading", {"/dev/b": {"positions": {2: ["interrupt"]}}}, KeyboardInterrupt),
]


@pytest.mark.parametrize("name,changes,error", FAILURES, ids=[c[0] for c in FAILURES])
def test_failures_close_buses_and_restore_logger(ports, sim, out, lerobot_logger, name, changes, error):
    script = {"/dev/a": arm(STILL), "/dev/b": arm(STILL)}
    for device, change in changes.items():
        if change is None:
            del script[device]
        else:
            script[device] = dict(script[device], **change)
    sim.configure(script)
    lerobot_logger.setLevel(logging.INFO)
    with pytest.raises(error):
        ports.detect_leader_by_motion(port(ports, "/dev/a"), port(ports, "/dev/b"), duration=2)
    assert sim.open_ports() == []
    assert lerobot_logger.level == logging.INFO


def test_close_error_replaces_error_but_everything_is_cleaned(ports, sim, out, lerobot_logger):
    sim.configure({"/dev/a": arm(STILL, close_error="close failed"),
                   "/dev/b": arm({1: [0, "interrupt"]})})
    lerobot_logger.setLevel(logging.ERROR)
    with pytest.raises(ConnectionError, match="close failed") as info:
        ports.detect_leader_by_motion(port(ports, "/dev/a"), port(ports, "/dev/b"), duration=1)
    assert isinstance(info.value.__context__, KeyboardInterrupt)
    assert [e[1] for e in sim.events("close")] == ["/dev/a", "/dev/b"]
    assert lerobot_logger.level == logging.ERROR


def test_ctrl_c_during_window(tmp_path):
    import json
    from conftest import python_env, run_python
    script = tmp_path / "motors.json"
    script.write_text(json.dumps({d: {"feetech": {"1000000": [1]}} for d in ("/dev/a", "/dev/b")}))
    code = """
        import logging, os, signal, threading, time
        import korvane.ports as p
        import lerobot.motors.sim as sim
        pa = p.PortInfo("/dev/a", "x", None, 1, 1, None, [1], 1000000, "feetech")
        pb = p.PortInfo("/dev/b", "x", None, 1, 1, None, [1], 1000000, "feetech")
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        t0 = time.monotonic()
        try:
            p.detect_leader_by_motion(pa, pb, duration=30)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - t0 < 5, sim.open_ports(), logging.getLogger("lerobot").level)
    """
    proc = run_python(code, env=python_env(sim=True, extra={"KORVANE_SIM_MOTORS": str(script)}), timeout=30)
    assert proc.stdout.strip().splitlines()[-1] == "interrupted True [] 0"


def test_manual_role_picker(ports, out, answers):
    a, b = port(ports, "/dev/[a]"), port(ports, "/dev/b")
    answers("3", "1")
    assert ports._manual_role_picker(a, b) == (a, b)
    lines = out.lines()
    assert lines[:4] == ["", "Which port is the LEADER (the arm you move by hand)?", "  [1] /dev/[a]", "  [2] /dev/b"]
    assert "Selection [1/2]:" in out.text
    answers("2")
    assert ports._manual_role_picker(a, b) == (b, a)
    answers()
    with pytest.raises(EOFError):
        ports._manual_role_picker(a, b)
