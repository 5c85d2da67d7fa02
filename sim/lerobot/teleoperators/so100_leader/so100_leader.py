from .._sim_leader import SimLeader
from .config_so100_leader import SO100LeaderConfig


class SO100Leader(SimLeader):
    config_class = SO100LeaderConfig
    name = "so100_leader"
