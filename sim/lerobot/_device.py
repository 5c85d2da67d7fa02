import abc


class Device(abc.ABC):
    """What robots and teleoperators share: a config, an id, connect and disconnect."""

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
    def disconnect(self):
        ...


def device_port(config):
    """The config's serial port, which must be a non-empty device path."""
    if not isinstance(config.port, str) or not config.port:
        raise ValueError("port must be a device path")
    return config.port
