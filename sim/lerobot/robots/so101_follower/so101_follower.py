from .._sim_follower import SimFollower
from .config_so101_follower import SO101FollowerConfig


class SO101Follower(SimFollower):
    config_class = SO101FollowerConfig
    name = "so101_follower"
