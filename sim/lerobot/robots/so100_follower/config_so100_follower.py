from dataclasses import dataclass

from ..config import RobotConfig
from .._sim_follower import FollowerConfig


@RobotConfig.register_subclass("so100_follower")
@dataclass(kw_only=True)
class SO100FollowerConfig(FollowerConfig):
    pass
