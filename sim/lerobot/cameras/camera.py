import abc


class Camera(abc.ABC):
    """A camera that delivers RGB frames (height x width x 3, uint8)."""

    def __init__(self, config):
        self.config = config
        self.fps = config.fps
        self.width = config.width
        self.height = config.height

    @property
    @abc.abstractmethod
    def is_connected(self):
        ...

    @abc.abstractmethod
    def connect(self, warmup=True):
        ...

    @abc.abstractmethod
    def read(self):
        ...

    @abc.abstractmethod
    def async_read(self, timeout_ms=200):
        ...

    @abc.abstractmethod
    def disconnect(self):
        ...
