"""Simulated OpenCV camera: moving synthetic RGB images of the configured size.

No device is opened. Every read returns a new array that nobody writes to
afterwards, as a real camera driver hands out a fresh frame per read.
"""
import threading

from ..._motion import now
from ...errors import DeviceAlreadyConnectedError, DeviceNotConnectedError
from ..camera import Camera

DEFAULT_WIDTH = 640
DEFAULT_HEIGHT = 480
DEFAULT_FPS = 30
# Horizontal period of the stripe pattern, in pixels; the image slides along it.
_PERIOD = 64
_SPEED = 90.0  # pixels per second


class OpenCVCamera(Camera):
    def __init__(self, config):
        super().__init__(config)
        self.index_or_path = config.index_or_path
        self.width = config.width or DEFAULT_WIDTH
        self.height = config.height or DEFAULT_HEIGHT
        self.fps = config.fps or DEFAULT_FPS
        self._pattern = None
        self._t0 = None
        self._lock = threading.Lock()
        self.frames_read = 0

    def __repr__(self):
        return "OpenCVCamera(%r)" % (self.index_or_path,)

    @property
    def is_connected(self):
        return self._pattern is not None

    def connect(self, warmup=True):
        if self.is_connected:
            raise DeviceAlreadyConnectedError("%r is already connected" % self)
        import numpy as np

        h, w = self.height, self.width
        seed = sum(ord(c) for c in str(self.index_or_path)) % 200
        x = np.arange(w + _PERIOD)
        y = np.arange(h)[:, None]
        stripes = ((x[None, :] + y) % _PERIOD) * (255 // _PERIOD)
        pattern = np.empty((h, w + _PERIOD, 3), dtype=np.uint8)
        pattern[..., 0] = stripes
        pattern[..., 1] = (y * 255 // max(h - 1, 1)).astype(np.uint8)
        pattern[..., 2] = seed
        self._pattern = pattern
        self._t0 = now()

    def _frame(self):
        if not self.is_connected:
            raise DeviceNotConnectedError("%r is not connected" % self)
        with self._lock:
            self.frames_read += 1
        off = int((now() - self._t0) * _SPEED) % _PERIOD
        return self._pattern[:, off:off + self.width].copy()

    def read(self, color_mode=None):
        return self._frame()

    def async_read(self, timeout_ms=200):
        return self._frame()

    def disconnect(self):
        if not self.is_connected:
            raise DeviceNotConnectedError("%r is not connected" % self)
        self._pattern = None
