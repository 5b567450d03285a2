"""Notes for the user go through the logger "quorvel", as scanpy's go
through its own: shown on sys.stderr at INFO by default, silenced with
logging.getLogger("quorvel").setLevel(logging.WARNING), or routed
elsewhere by giving the logger handlers of one's own."""

import logging
import sys


class _StderrHandler(logging.StreamHandler):
    """Writes to sys.stderr as it is at the time of the record, so that a
    redirected stderr (a notebook's, a test's) gets the lines."""

    @property
    def stream(self):
        return sys.stderr

    @stream.setter
    def stream(self, value):
        pass


logger = logging.getLogger("quorvel")
if not logger.handlers:
    _handler = _StderrHandler()
    _handler.setFormatter(logging.Formatter("%(message)s"))
    logger.addHandler(_handler)
    logger.setLevel(logging.INFO)
    # Shown once, not again through the root logger's handlers.
    logger.propagate = False
