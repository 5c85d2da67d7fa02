from dataclasses import dataclass

from ..config import RobotConfig
from .._sim_follower import FollowerConfig


@RobotConfig.register_subclass("koch_follower")
@dataclass(kw_only=True)
class KochFollowerConfig(FollowerConfig):
    pass
