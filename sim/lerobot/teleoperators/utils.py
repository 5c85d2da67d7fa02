import importlib

# Type name -> (module below lerobot.teleoperators, class name).
_MODELS = {
    "so100_leader": ("so100_leader", "SO100Leader"),
    "so101_leader": ("so101_leader", "SO101Leader"),
    "koch_leader": ("koch_leader", "KochLeader"),
}


def make_teleoperator_from_config(config):
    """An unconnected teleoperator for the configuration."""
    from .config import TeleoperatorConfig

    if not isinstance(config, TeleoperatorConfig):
        raise TypeError("expected a TeleoperatorConfig, not %s" % type(config).__name__)
    try:
        module, cls = _MODELS[config.type]
    except KeyError:
        raise ValueError("teleoperator type %r is not available" % config.type) from None
    return getattr(importlib.import_module("lerobot.teleoperators." + module), cls)(config)
