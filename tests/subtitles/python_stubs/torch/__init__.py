"""Stand-in for torch."""
import contextlib

__version__ = "0.0-stub"


def no_grad():
    return contextlib.nullcontext()
