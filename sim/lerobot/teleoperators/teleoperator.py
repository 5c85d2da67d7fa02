import abc


class Teleoperator(abc.ABC):
    """A device moved by the operator: it gives actions."""

    config_class = None
    name = None

    def __init__(self, config):
        self.config = config
        self.id = config.id

    def __repr__(self):
        return "%s(id=%r)" % (type(self).__name__, self.id)

    @property
    @abc.abstractmethod
    def is_connected(self):
        ...

    @abc.abstractmethod
    def connect(self, calibrate=True):
        ...

    @abc.abstractmethod
    def get_action(self):
        ...

    @abc.abstractmethod
    def disconnect(self):
        ...
