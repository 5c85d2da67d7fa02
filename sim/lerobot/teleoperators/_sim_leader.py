"""A simulated leader arm: an operator moves its joints along a smooth path."""
from dataclasses import dataclass

from .._motion import ARM_MOTORS, leader_position, now
from ..errors import DeviceAlreadyConnectedError, DeviceNotConnectedError
from .config import TeleoperatorConfig
from .teleoperator import Teleoperator
from .._device import device_port


@dataclass(kw_only=True)
class LeaderConfig(TeleoperatorConfig):
    port: str
    use_degrees: bool = False


class SimLeader(Teleoperator):
    motors = ARM_MOTORS

    def __init__(self, config):
        super().__init__(config)
        self.port = device_port(config)
        self._t0 = None
        self.action_count = 0

    @property
    def action_features(self):
        return {"%s.pos" % m: float for m in self.motors}

    @property
    def is_connected(self):
        return self._t0 is not None

    def connect(self, calibrate=True):
        if self.is_connected:
            raise DeviceAlreadyConnectedError("%r is already connected" % self)
        self._t0 = now()

    def get_action(self):
        if not self.is_connected:
            raise DeviceNotConnectedError("%r is not connected" % self)
        t = now() - self._t0
        self.action_count += 1
        return {"%s.pos" % m: leader_position(m, t) for m in self.motors}

    def send_feedback(self, feedback):
        raise NotImplementedError

    def disconnect(self):
        if not self.is_connected:
            raise DeviceNotConnectedError("%r is not connected" % self)
        self._t0 = None
