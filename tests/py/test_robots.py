"""Robot type inference from the motor type, and the robot-type prompt."""
import types

import pytest

from hardware_support import answers, out, ports  # noqa: F401

# Needs neither numpy nor a camera: runs on every interpreter built.
pytestmark = pytest.mark.portable


@pytest.fixture
def robots():
    import korvane.robots
    return korvane.robots


def p(motor_type):
    return types.SimpleNamespace(motor_type=motor_type)


INFER_CASES = [
    ([], None, None),
    ([p(None), p(""), p("servo"), p("Feetech"), p("dynamixel")], ("koch_follower", "koch_leader"), "Koch v1.1"),
    ([p("feetech"), p("dynamixel")], ("so101_follower", "so101_leader"), "SO-101"),
    ([object(), p("feetech")], ("so101_follower", "so101_leader"), "SO-101"),  # no field at all: skipped
]


@pytest.mark.parametrize("port_list,pair,name", INFER_CASES)
def test_infer_robot_type(robots, out, port_list, pair, name):
    assert robots.infer_robot_type(port_list) == pair
    assert out.lines() == ([] if name is None else ["Detected robot type: " + name])


def test_infer_from_port_records(robots, ports, out):
    rec = ports.PortInfo("/dev/a", "x", None, 1, 1, None, [1], 1000000, "feetech")
    assert robots.infer_robot_type([rec]) == ("so101_follower", "so101_leader")


MENU = ["", "Select your robot type:", "  [1] SO-101", "  [2] SO-100", "  [3] Koch v1.1", "  [0] Other (enter manually)"]

PROMPT_CASES = [
    ([""], ("so101_follower", "so101_leader"), "SO-101"),
    (["2"], ("so100_follower", "so100_leader"), "SO-100"),
    ([" 3 "], ("koch_follower", "koch_leader"), "Koch v1.1"),
    (["+1"], ("so101_follower", "so101_leader"), "SO-101"),
    (["0", "my_robot", "my_teleop"], ("my_robot", "my_teleop"), None),
    (["4", "", "x", " y "], ("x", " y "), None),  # an empty manual answer is asked again
    (["-1", "a", "b"], ("a", "b"), None),
    (["two", "so101_follower", "nonsense"], ("so101_follower", "nonsense"), None),
    (["1.0", "a", "b"], ("a", "b"), None),
]


@pytest.mark.parametrize("typed,pair,name", PROMPT_CASES)
def test_prompt_robot_type(robots, out, answers, capsys, typed, pair, name):
    answers(*typed)
    assert robots.prompt_robot_type() == pair
    lines = out.lines()
    assert lines[:6] == MENU
    assert lines[6:] == ([] if name is None else ["  Using " + name])
    prompts = capsys.readouterr().out
    assert prompts.startswith("Selection [1]: ")
    if name is None:
        assert "Robot type (e.g., so101_follower): " in prompts
        assert "Teleop type (e.g., so101_leader): " in prompts


def test_prompt_end_of_input(robots, out, answers):
    answers()
    with pytest.raises(EOFError):
        robots.prompt_robot_type()


def test_table(robots):
    assert robots._MOTOR_TYPE_TO_ROBOT == {
        "feetech": ("SO-101", "so101_follower", "so101_leader"),
        "dynamixel": ("Koch v1.1", "koch_follower", "koch_leader"),
    }
    assert list(robots._MOTOR_TYPE_TO_ROBOT) == ["feetech", "dynamixel"]
