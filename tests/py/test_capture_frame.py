"""The logged frame, the capture step and the capture settings record (korvane.capture)."""
import pytest

from conftest import sim_rig

np = pytest.importorskip("numpy")


def f32(x):
    return float(np.float32(x))


# (readings of the processed observation, expected "state")
STATE_CASES = [
    pytest.param({}, [], id="nothing"),
    pytest.param({"a.pos": 1.25, "b.pos": -3}, [1.25, -3.0], id="plain-numbers-in-order"),
    pytest.param({"on": True, "off": False}, [1.0, 0.0], id="plain-bools"),
    pytest.param({"x": np.float64(0.1), "y": np.int8(-7), "z": np.uint16(65535), "h": np.float16(0.5)},
                 [f32(0.1), -7.0, 65535.0, 0.5], id="numpy-scalars"),
    pytest.param({"big": 2**40 + 1, "d": 0.1, "huge": np.uint64(2**63 + 12345)},
                 [f32(2**40 + 1), f32(0.1), f32(2**63 + 12345)], id="nearest-float32"),
    pytest.param({"zero_d": np.array(4.5), "one_d": np.array([1, 2, 3], dtype=np.int64)},
                 [4.5, 1.0, 2.0, 3.0], id="0d-and-1d-arrays"),
    pytest.param({"bits": np.array([True, False]), "strided": np.arange(6.0)[::2]},
                 [1.0, 0.0, 0.0, 2.0, 4.0], id="bool-and-strided-arrays"),
    pytest.param({"objs": np.array([1, 2.5, True, np.int32(4)], dtype=object)}, [1.0, 2.5, 1.0, 4.0],
                 id="object-array"),
    pytest.param({"empty": np.zeros(0)}, [], id="empty-1d-array"),
    pytest.param({"text": "hello", "list": [1, 2], "none": None, "c": 1 + 2j, "nb": np.bool_(True),
                  "nc": np.complex64(1), "tuple": (3,), "keep": 2.0}, [2.0], id="dropped-kinds"),
    pytest.param({"timestamp": 99.0, "v": 1.0, "ts_arr": np.array([5.0])}, [1.0, 5.0], id="timestamp-ignored"),
]


@pytest.mark.parametrize("readings,expected", STATE_CASES)
def test_state_vector(capture, readings, expected):
    frame = capture.build_observation_for_logging(readings)
    assert list(frame) == ["state"]
    state = frame["state"]
    assert isinstance(state, np.ndarray) and state.dtype == np.float32 and state.ndim == 1
    assert state.tolist() == expected


@pytest.mark.parametrize("value", [
    np.array(["1.5", "x"]),
    np.array([1 + 1j, 2]),
    np.array([1.0, "x"], dtype=object),
    np.array(np.datetime64("2020-01-01")),
], ids=["text-array", "complex-array", "object-with-text", "datetime"])
def test_state_rejects_arrays_of_non_real_numbers(capture, value):
    with pytest.raises(ValueError, match="'bad'"):
        capture.build_observation_for_logging({"ok": 1.0, "bad": value})


def test_state_overflow_of_a_plain_integer_passes_to_the_caller(capture):
    with pytest.raises(OverflowError):
        capture.build_observation_for_logging({"v": 10**400})


def test_frame_layout_images_first_by_reference(capture):
    front = np.zeros((4, 6, 3), np.uint8)
    wrist = np.ones((2, 3, 3), np.uint8)
    gray = np.zeros((5, 5), np.float32)
    obs = {"a.pos": 1.0, "front": front, "b.pos": 2.0, "cam_1": wrist, "depth": gray, "timestamp": 7.0}
    before = dict(obs)
    frame = capture.build_observation_for_logging(obs)
    assert list(frame) == ["observation.images.cam_front", "observation.images.cam_cam_1",
                           "observation.images.cam_depth", "state"]
    assert frame["observation.images.cam_front"] is front
    assert frame["observation.images.cam_cam_1"] is wrist
    assert frame["observation.images.cam_depth"] is gray
    assert frame["state"].tolist() == [1.0, 2.0]
    assert obs == before and list(obs) == list(before)


def test_build_accepts_any_mapping(capture):
    import collections
    import types

    obs = collections.OrderedDict([("j", 3), ("img", np.zeros((2, 2, 3), np.uint8))])
    for mapping in (obs, types.MappingProxyType(obs)):
        frame = capture.build_observation_for_logging(mapping)
        assert list(frame) == ["observation.images.cam_img", "state"]


SEL_FRAME = ["observation.images.cam_front", "observation.images.cam_cam_0", "state", "timestamp", "extra"]


@pytest.mark.parametrize("selection,kept", [
    ([], ["state", "timestamp", "extra"]),
    (["observation.images.cam_front"], ["observation.images.cam_front", "state", "timestamp", "extra"]),
    (["observation.images.cam_cam_0", "observation.images.cam_nothere", "observation.images.cam_cam_0"],
     ["observation.images.cam_cam_0", "state", "timestamp", "extra"]),
    (("observation.images.cam_cam_0", "observation.images.cam_front"), SEL_FRAME),
    (["observation.images.cam_FRONT", "front", "cam_front"], ["state", "timestamp", "extra"]),
], ids=["empty", "one", "unknown-and-duplicate", "tuple-any-order", "exact-match-only"])
def test_filter_cameras(capture, selection, kept):
    frame = {k: object() for k in SEL_FRAME}
    before = list(frame)
    out = capture.filter_cameras(frame, selection)
    assert list(out) == kept
    assert all(out[k] is frame[k] for k in kept)
    assert list(frame) == before and out is not frame


def test_filter_tests_the_image_prefix_not_the_camera_key(capture):
    frame = {"observation.images.other": 1, "observation.state": 2}
    assert list(capture.filter_cameras(frame, [])) == ["observation.state"]


class Recorder:
    """Wraps a device or pipeline of the robot library and notes each call."""

    def __init__(self, log, name, target):
        self._log, self._name, self._target = log, name, target

    def __call__(self, *args):
        self._log.append((self._name, args))
        return self._target(*args)

    def __getattr__(self, attr):
        value = getattr(self._target, attr)
        if not callable(value):
            return value
        log, name = self._log, "%s.%s" % (self._name, attr)

        def call(*args, **kwargs):
            log.append((name, args))
            return value(*args, **kwargs)

        return call


@pytest.fixture
def rig(capture):
    with sim_rig("so101", {"front": (64, 48), "cam_1": (32, 24)}) as r:
        yield r


def test_capture_step_order_and_result(capture, rig):
    robot, teleop, (tap, rap, rop) = rig
    log = []
    r, t = Recorder(log, "robot", robot), Recorder(log, "teleop", teleop)
    ta, op = Recorder(log, "teleop_action", tap), Recorder(log, "observation", rop)
    frame, raw_obs, action = capture._capture_frame(r, t, op, ta, ["observation.images.cam_cam_1"], 1.5)

    assert [name for name, _ in log] == ["robot.get_observation", "teleop.get_action", "teleop_action",
                                         "observation"]
    (pair,) = log[2][1]
    assert isinstance(pair, tuple) and pair[1] is raw_obs and list(pair[0]) == list(action)
    assert log[3][1] == (raw_obs,)
    assert "robot.send_action" not in [name for name, _ in log]

    assert list(frame) == ["observation.images.cam_cam_1", "state", "timestamp"]
    assert frame["observation.images.cam_cam_1"] is raw_obs["cam_1"]
    assert frame["observation.images.cam_cam_1"].shape == (24, 32, 3)
    assert frame["state"].tolist() == [f32(raw_obs[k]) for k in raw_obs if k.endswith(".pos")]
    assert frame["timestamp"] == 1.5 and isinstance(frame["timestamp"], float)
    assert list(action) == [k for k in raw_obs if k.endswith(".pos")]


def test_capture_step_errors_pass_unchanged(capture, rig):
    robot, teleop, (tap, rap, rop) = rig
    teleop.disconnect()
    from lerobot.errors import DeviceNotConnectedError

    with pytest.raises(DeviceNotConnectedError):
        capture._capture_frame(robot, teleop, rop, tap, [], 0.0)
    teleop.connect()

    def broken(_):
        raise RuntimeError("pipeline broke")

    with pytest.raises(RuntimeError, match="pipeline broke"):
        capture._capture_frame(robot, teleop, broken, tap, [], 0.0)


def test_teleoperate_config_defaults(capture):
    from korvane import config

    a = capture.TeleoperateConfig(teleop="t", robot="r")
    b = capture.TeleoperateConfig(teleop="t", robot="r")
    assert (a.teleop_time_s, a.use_webrtc, a.repo_id) == (None, True, "teleoperation")
    assert a.webrtc_server_url == config.ORVEX_HTTP_SERVER
    a.selected_cameras.append("observation.images.cam_front")
    assert b.selected_cameras == []
    assert a != b and b == capture.TeleoperateConfig(teleop="t", robot="r")
    import dataclasses

    assert [f.name for f in dataclasses.fields(a)] == [
        "teleop", "robot", "teleop_time_s", "use_webrtc", "webrtc_server_url", "repo_id", "selected_cameras"]
    with pytest.raises(TypeError):
        capture.TeleoperateConfig(teleop="t")
