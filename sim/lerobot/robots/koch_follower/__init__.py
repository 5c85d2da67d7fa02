from .config_koch_follower import KochFollowerConfig
from .koch_follower import KochFollower

__all__ = ["KochFollower", "KochFollowerConfig"]
