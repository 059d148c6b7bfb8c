"""Stand-in for huggingface_hub."""
__version__ = "0.0-stub"
