"""Stand-in for sentencepiece."""
__version__ = "0.0-stub"
