from dataclasses import dataclass
from pathlib import Path

from ..configs import CameraConfig


@CameraConfig.register_subclass("opencv")
@dataclass(kw_only=True)
class OpenCVCameraConfig(CameraConfig):
    """A camera opened by its device index or path."""

    index_or_path: int | str | Path
    warmup_s: int = 1

    def __post_init__(self):
        super().__post_init__()
        if isinstance(self.index_or_path, bool) or not isinstance(self.index_or_path, (int, str, Path)):
            raise ValueError("index_or_path must be a device index or a path, not %r" % (self.index_or_path,))
