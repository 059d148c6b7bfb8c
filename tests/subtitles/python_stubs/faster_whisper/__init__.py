"""Stand-in for faster_whisper: fixed segments for every chunk."""
import os
import time
from collections import namedtuple

__version__ = "0.0-stub"

Segment = namedtuple("Segment", "start end text")
Info = namedtuple("Info", "language")

ENGLISH = [
    Segment(0.5, 2.0, " Hello! "),
    Segment(3.0, 3.0, "I'm 18"),
    Segment(4.25, 6.0, "Nice to meet you.\nNice to meet you."),
]


class WhisperModel:
    def __init__(self, name, device="cpu", compute_type="default", local_files_only=False, **kwargs):
        if not local_files_only:
            raise RuntimeError("stub model asked to download " + name)
        self.name = name

    def transcribe(self, path, task="transcribe", **kwargs):
        if not os.path.getsize(path):
            raise RuntimeError("empty chunk audio " + path)
        active = os.environ.get("SUBTITLE_STUB_ACTIVE_DIR", "")
        mark = os.path.join(active, "active-%d" % os.getpid()) if active else ""
        if mark:
            if any(n.startswith("active-") for n in os.listdir(active)):
                open(os.path.join(active, "overlap"), "a").close()
            open(mark, "w").close()
        try:
            time.sleep(float(os.environ.get("SUBTITLE_STUB_DELAY", "0") or 0))
        finally:
            if mark:
                os.remove(mark)
        if os.environ.get("SUBTITLE_STUB_SPEECH", "en") == "none":
            return iter([]), Info("en")
        return iter(ENGLISH), Info("en")
