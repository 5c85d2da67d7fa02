from dataclasses import dataclass

from ..config import TeleoperatorConfig
from .._sim_leader import LeaderConfig


@TeleoperatorConfig.register_subclass("koch_leader")
@dataclass(kw_only=True)
class KochLeaderConfig(LeaderConfig):
    pass
