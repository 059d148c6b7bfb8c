# Test stand-in: the embedder's import check only needs a version.
__version__ = "0-test"
