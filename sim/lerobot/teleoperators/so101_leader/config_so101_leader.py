from dataclasses import dataclass

from ..config import TeleoperatorConfig
from .._sim_leader import LeaderConfig


@TeleoperatorConfig.register_subclass("so101_leader")
@dataclass(kw_only=True)
class SO101LeaderConfig(LeaderConfig):
    pass
