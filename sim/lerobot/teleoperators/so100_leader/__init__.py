from .config_so100_leader import SO100LeaderConfig
from .so100_leader import SO100Leader

__all__ = ["SO100Leader", "SO100LeaderConfig"]
