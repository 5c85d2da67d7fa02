from .config_koch_leader import KochLeaderConfig
from .koch_leader import KochLeader

__all__ = ["KochLeader", "KochLeaderConfig"]
