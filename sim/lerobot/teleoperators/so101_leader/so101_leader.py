from .._sim_leader import SimLeader
from .config_so101_leader import SO101LeaderConfig


class SO101Leader(SimLeader):
    config_class = SO101LeaderConfig
    name = "so101_leader"
