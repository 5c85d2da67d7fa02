import logging


def init_logging(level=logging.INFO):
    """Gives the root logger a console handler unless it has one already."""
    root = logging.getLogger()
    if not root.handlers:
        handler = logging.StreamHandler()
        handler.setFormatter(logging.Formatter("%(levelname)s %(asctime)s %(filename)s:%(lineno)d %(message)s"))
        root.addHandler(handler)
        root.setLevel(level)
