def make_cameras_from_configs(camera_configs):
    """One camera object per configuration, under the same names, in the same order."""
    cameras = {}
    for name, cfg in camera_configs.items():
        if cfg.type == "opencv":
            from .opencv.camera_opencv import OpenCVCamera

            cameras[name] = OpenCVCamera(cfg)
        else:
            raise ValueError("camera %r: unsupported camera type %r" % (name, cfg.type))
    return cameras
