from .camera import Camera
from .configs import CameraConfig
from .utils import make_cameras_from_configs

__all__ = ["Camera", "CameraConfig", "make_cameras_from_configs"]
