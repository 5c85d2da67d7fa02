import abc
from dataclasses import dataclass
from pathlib import Path

from .._registry import ChoiceRegistry


@dataclass(kw_only=True)
class RobotConfig(ChoiceRegistry, abc.ABC):
    id: str | None = None
    calibration_dir: Path | None = None

    def __post_init__(self):
        cameras = getattr(self, "cameras", {})
        if not isinstance(cameras, dict):
            raise ValueError("cameras must be a dict of camera configurations")
        for name, cfg in cameras.items():
            for attr in ("width", "height", "fps"):
                if getattr(cfg, attr, None) is None:
                    raise ValueError("camera %r: %s must be set for a robot camera" % (name, attr))
