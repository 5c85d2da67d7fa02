"""Configuration classes chosen by a type name.

A base configuration class keeps its own table of subclasses; a subclass
enters the table when its module is imported (`@Base.register_subclass(name)`).
"""


class ChoiceRegistry:
    """Mixin for a configuration base class whose subclasses are chosen by name."""

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        # Every direct user of the mixin gets a table of its own; subclasses
        # of that base share it.
        if ChoiceRegistry in cls.__bases__:
            cls._choices = {}

    @classmethod
    def register_subclass(cls, name):
        if not isinstance(name, str) or not name:
            raise ValueError("a choice name must be a non-empty string")

        def register(subclass):
            if not (isinstance(subclass, type) and issubclass(subclass, cls)):
                raise TypeError("%r is not a subclass of %s" % (subclass, cls.__name__))
            known = cls._choices.get(name)
            if known is not None and known is not subclass:
                raise ValueError("%s: %r is already registered as %s" % (cls.__name__, name, known.__name__))
            cls._choices[name] = subclass
            subclass._choice_name = name
            return subclass

        return register

    @classmethod
    def get_choice_class(cls, name):
        try:
            return cls._choices[name]
        except (KeyError, TypeError):
            known = ", ".join(sorted(cls._choices)) or "none"
            raise KeyError("%s has no choice %r (registered: %s)" % (cls.__name__, name, known)) from None

    @classmethod
    def get_known_choices(cls):
        return dict(cls._choices)

    @property
    def type(self):
        name = getattr(type(self), "_choice_name", None)
        if name is None:
            raise NotImplementedError("%s is not registered under a type name" % type(self).__name__)
        return name
