from ..sim import SimMotorsBus


class DynamixelMotorsBus(SimMotorsBus):
    """Simulated Dynamixel serial bus."""

    family = "dynamixel"
