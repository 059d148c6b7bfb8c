"""Stand-in for filelock."""
__version__ = "0.0-stub"
