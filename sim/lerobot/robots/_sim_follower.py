"""A simulated follower arm: it goes where the actions it is sent tell it to."""
import threading
from dataclasses import dataclass, field

from .._motion import ARM_MOTORS, rest_position
from ..cameras import make_cameras_from_configs
from ..errors import DeviceAlreadyConnectedError, DeviceNotConnectedError
from .config import RobotConfig
from .robot import Robot
from .._device import device_port


@dataclass(kw_only=True)
class FollowerConfig(RobotConfig):
    port: str
    disable_torque_on_disconnect: bool = True
    max_relative_target: float | None = None
    cameras: dict = field(default_factory=dict)
    use_degrees: bool = False


class SimFollower(Robot):
    motors = ARM_MOTORS

    def __init__(self, config):
        super().__init__(config)
        self.port = device_port(config)
        self.cameras = make_cameras_from_configs(config.cameras)
        self._positions = {m: rest_position(m) for m in self.motors}
        self._connected = False
        self._lock = threading.Lock()
        self.observation_count = 0
        self.action_count = 0
        self.last_action = None

    @property
    def observation_features(self):
        features = {"%s.pos" % m: float for m in self.motors}
        for name, cam in self.cameras.items():
            features[name] = (cam.height, cam.width, 3)
        return features

    @property
    def action_features(self):
        return {"%s.pos" % m: float for m in self.motors}

    @property
    def is_connected(self):
        return self._connected and all(c.is_connected for c in self.cameras.values())

    def connect(self, calibrate=True):
        if self._connected:
            raise DeviceAlreadyConnectedError("%r is already connected" % self)
        for cam in self.cameras.values():
            cam.connect()
        self._connected = True

    def _check(self):
        if not self._connected:
            raise DeviceNotConnectedError("%r is not connected" % self)

    def get_observation(self):
        self._check()
        with self._lock:
            obs = {"%s.pos" % m: float(self._positions[m]) for m in self.motors}
            self.observation_count += 1
        for name, cam in self.cameras.items():
            obs[name] = cam.async_read()
        return obs

    def send_action(self, action):
        self._check()
        if not isinstance(action, dict):
            raise TypeError("action must be a dict, not %s" % type(action).__name__)
        goal = {}
        for key, value in action.items():
            if not (isinstance(key, str) and key.endswith(".pos") and key[:-4] in self._positions):
                raise KeyError("%r is not an action of %s" % (key, type(self).__name__))
            goal[key[:-4]] = float(value)
        limit = self.config.max_relative_target
        with self._lock:
            for motor, value in goal.items():
                if limit is not None:
                    here = self._positions[motor]
                    value = min(max(value, here - limit), here + limit)
                self._positions[motor] = value
            self.action_count += 1
            sent = {"%s.pos" % m: self._positions[m] for m in goal}
            self.last_action = sent
        return sent

    def disconnect(self):
        self._check()
        for cam in self.cameras.values():
            if cam.is_connected:
                cam.disconnect()
        self._connected = False
