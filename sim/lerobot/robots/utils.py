import importlib

# Type name -> (module below lerobot.robots, robot class name).
_MODELS = {
    "so100_follower": ("so100_follower", "SO100Follower"),
    "so101_follower": ("so101_follower", "SO101Follower"),
    "koch_follower": ("koch_follower", "KochFollower"),
}


def make_robot_from_config(config):
    """An unconnected robot for the configuration."""
    from .config import RobotConfig

    if not isinstance(config, RobotConfig):
        raise TypeError("expected a RobotConfig, not %s" % type(config).__name__)
    try:
        module, cls = _MODELS[config.type]
    except KeyError:
        raise ValueError("robot type %r is not available" % config.type) from None
    return getattr(importlib.import_module("lerobot.robots." + module), cls)(config)
