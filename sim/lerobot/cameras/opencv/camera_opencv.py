"""Simulated OpenCV camera: moving camera-like RGB images of the configured size.

No device is opened. The scene looks like what a camera sees, so that
encoders downstream work as hard as they would on real images: a lit,
smoothly shaded background, objects with hard edges, a finely textured patch,
and sensor noise that changes from frame to frame. The scene slides sideways
with time. Every read returns a new array that nobody writes to afterwards,
as a real camera driver hands out a fresh frame per read.
"""
import threading

from ..._motion import now
from ...errors import DeviceAlreadyConnectedError, DeviceNotConnectedError
from ..camera import Camera

DEFAULT_WIDTH = 640
DEFAULT_HEIGHT = 480
DEFAULT_FPS = 30
# Horizontal period of the scene, in pixels; the image slides along it.
_PERIOD = 64
_SPEED = 90.0  # pixels per second
# Frames of sensor noise, used in turn; the noise's standard deviation.
_NOISE_FRAMES = 4
_NOISE_SIGMA = 5.0


class OpenCVCamera(Camera):
    def __init__(self, config):
        super().__init__(config)
        self.index_or_path = config.index_or_path
        self.width = config.width or DEFAULT_WIDTH
        self.height = config.height or DEFAULT_HEIGHT
        self.fps = config.fps or DEFAULT_FPS
        self._patterns = None
        self._t0 = None
        self._lock = threading.Lock()
        self.frames_read = 0

    def __repr__(self):
        return "OpenCVCamera(%r)" % (self.index_or_path,)

    @property
    def is_connected(self):
        return self._patterns is not None

    def connect(self, warmup=True):
        if self.is_connected:
            raise DeviceAlreadyConnectedError("%r is already connected" % self)
        import numpy as np

        h, w = self.height, self.width
        seed = sum(ord(c) for c in str(self.index_or_path)) % 200
        self._patterns = _scene(np, h, w + _PERIOD, seed)
        self._t0 = now()

    def _frame(self):
        if not self.is_connected:
            raise DeviceNotConnectedError("%r is not connected" % self)
        with self._lock:
            self.frames_read += 1
            n = self.frames_read
        off = int((now() - self._t0) * _SPEED) % _PERIOD
        return self._patterns[n % len(self._patterns)][:, off:off + self.width].copy()

    def read(self, color_mode=None):
        return self._frame()

    def async_read(self, timeout_ms=200):
        return self._frame()

    def disconnect(self):
        if not self.is_connected:
            raise DeviceNotConnectedError("%r is not connected" % self)
        self._patterns = None


def _scene(np, h, w, seed):
    """The scene, h x w, once per noise frame (uint8 RGB arrays)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    # Lit background: smooth shading in each channel.
    img = np.stack([
        90 + 50 * np.sin((x + 2 * seed) / 90.0) + 40 * (y / max(h, 1)),
        100 + 45 * np.cos(y / 70.0) + 20 * (x / max(w, 1)),
        120 + 35 * np.sin((x + y) / 120.0),
    ], axis=-1)
    # Objects with hard edges; sizes follow the image so small images keep them.
    for k, (cx, cy, size, colour) in enumerate(((0.2, 0.4, 0.15, (210, 60, 40)), (0.6, 0.3, 0.1, (40, 170, 60)),
                                                 (0.45, 0.7, 0.2, (230, 220, 200)))):
        s = max(1, int(size * min(h, w)))
        x0, y0 = int(cx * w), int(cy * h)
        img[y0:y0 + s, x0:x0 + s] = colour
    # A finely textured patch (a cloth or a grille): a 4-pixel checkerboard.
    ty, tx = slice(int(0.1 * h), int(0.3 * h)), slice(int(0.7 * w), int(0.9 * w))
    checker = (((x[ty, tx] // 4) + (y[ty, tx] // 4)) % 2) * 120 + 60
    img[ty, tx] = checker[..., None]
    return [np.clip(img + rng.normal(0, _NOISE_SIGMA, img.shape), 0, 255).astype(np.uint8)
            for _ in range(_NOISE_FRAMES)]
