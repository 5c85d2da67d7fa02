from .._sim_follower import SimFollower
from .config_koch_follower import KochFollowerConfig


class KochFollower(SimFollower):
    config_class = KochFollowerConfig
    name = "koch_follower"
