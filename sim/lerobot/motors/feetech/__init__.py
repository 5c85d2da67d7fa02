from ..sim import SimMotorsBus


class FeetechMotorsBus(SimMotorsBus):
    """Simulated Feetech (STS/SCS) serial bus."""

    family = "feetech"
