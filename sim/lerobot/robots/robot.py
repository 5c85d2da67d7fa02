import abc

from .._device import Device


class Robot(Device):
    """A robot: reads observations, takes actions."""

    @abc.abstractmethod
    def get_observation(self):
        ...

    @abc.abstractmethod
    def send_action(self, action):
        ...
