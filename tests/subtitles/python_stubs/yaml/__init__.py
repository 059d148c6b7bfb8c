"""Stand-in for yaml."""
__version__ = "0.0-stub"
