from .._sim_follower import SimFollower
from .config_so100_follower import SO100FollowerConfig


class SO100Follower(SimFollower):
    config_class = SO100FollowerConfig
    name = "so100_follower"
