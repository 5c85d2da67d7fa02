from dataclasses import dataclass

from ..config import TeleoperatorConfig
from .._sim_leader import LeaderConfig


@TeleoperatorConfig.register_subclass("so100_leader")
@dataclass(kw_only=True)
class SO100LeaderConfig(LeaderConfig):
    pass
