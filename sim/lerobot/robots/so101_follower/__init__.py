from .config_so101_follower import SO101FollowerConfig
from .so101_follower import SO101Follower

__all__ = ["SO101Follower", "SO101FollowerConfig"]
