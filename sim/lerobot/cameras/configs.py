import abc
from dataclasses import dataclass

from .._registry import ChoiceRegistry


def _check_size(name, value):
    if value is None:
        return
    if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
        raise ValueError("%s must be a positive integer or None, not %r" % (name, value))


@dataclass(kw_only=True)
class CameraConfig(ChoiceRegistry, abc.ABC):
    fps: int | None = None
    width: int | None = None
    height: int | None = None

    def __post_init__(self):
        _check_size("fps", self.fps)
        _check_size("width", self.width)
        _check_size("height", self.height)
