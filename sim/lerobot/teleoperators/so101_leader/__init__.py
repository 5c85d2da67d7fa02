from .config_so101_leader import SO101LeaderConfig
from .so101_leader import SO101Leader

__all__ = ["SO101Leader", "SO101LeaderConfig"]
