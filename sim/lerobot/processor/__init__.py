"""Processing pipelines between the devices and the recorder."""
from .pipeline import (
    IdentityProcessorStep,
    RobotAction,
    RobotObservation,
    RobotProcessorPipeline,
    make_default_processors,
)

__all__ = [
    "IdentityProcessorStep",
    "RobotAction",
    "RobotObservation",
    "RobotProcessorPipeline",
    "make_default_processors",
]
