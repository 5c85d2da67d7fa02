import abc

from .._device import Device


class Teleoperator(Device):
    """A device moved by the operator: it gives actions."""

    @abc.abstractmethod
    def get_action(self):
        ...
