from .._sim_leader import SimLeader
from .config_koch_leader import KochLeaderConfig


class KochLeader(SimLeader):
    config_class = KochLeaderConfig
    name = "koch_leader"
