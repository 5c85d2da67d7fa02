from typing import Any

RobotAction = dict[str, Any]
RobotObservation = dict[str, Any]


class IdentityProcessorStep:
    """A step that passes its input on unchanged."""

    def __call__(self, value):
        return value


class RobotProcessorPipeline:
    """A chain of steps over one kind of input.

    Action pipelines take one argument, the tuple (action, observation), and
    return the processed action; observation pipelines take the observation.
    Either way the result is a new dict (values are shared, not copied).
    """

    def __init__(self, steps=(), name="pipeline", kind="observation"):
        if kind not in ("action", "observation"):
            raise ValueError("kind must be 'action' or 'observation'")
        self.steps = list(steps)
        self.name = name
        self.kind = kind
        self.calls = 0

    def __repr__(self):
        return "RobotProcessorPipeline(name=%r, steps=%d)" % (self.name, len(self.steps))

    def __call__(self, data):
        if self.kind == "action":
            if not isinstance(data, tuple) or len(data) != 2:
                raise TypeError("%s takes one tuple (action, observation), not %s" % (self.name, type(data).__name__))
            value, observation = data
            if not isinstance(value, dict) or not isinstance(observation, dict):
                raise TypeError("%s: action and observation must be dicts" % self.name)
        else:
            if not isinstance(data, dict):
                raise TypeError("%s takes an observation dict, not %s" % (self.name, type(data).__name__))
            value = data
        for step in self.steps:
            value = step(value)
        self.calls += 1
        return dict(value)


def make_default_processors():
    """(teleoperator action pipeline, robot action pipeline, robot observation pipeline)."""
    return (
        RobotProcessorPipeline([IdentityProcessorStep()], name="teleop_action_processor", kind="action"),
        RobotProcessorPipeline([IdentityProcessorStep()], name="robot_action_processor", kind="action"),
        RobotProcessorPipeline([IdentityProcessorStep()], name="robot_observation_processor", kind="observation"),
    )
