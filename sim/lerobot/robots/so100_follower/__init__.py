from .config_so100_follower import SO100FollowerConfig
from .so100_follower import SO100Follower

__all__ = ["SO100Follower", "SO100FollowerConfig"]
