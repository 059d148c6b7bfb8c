# Test stand-in for the model classes the title embedder helper loads. Each
# token of a text gets the hidden state (1, len(text), 0), so a text's
# vector is fixed. It refuses to run unless the helper asked for local files
# only and the offline variables are set, and records each run in the file
# named by TITLE_STUB_LOG. A text "slow" blocks (its pid written to
# TITLE_STUB_PIDFILE); a text "fail" fails the run.
import os
import sys
import time

from torch import Tensor

__version__ = "0-test"


def _check_offline(kwargs):
    if not kwargs.get("local_files_only"):
        raise RuntimeError("model requested without local_files_only")
    for name in ("HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE"):
        if os.environ.get(name) != "1":
            raise RuntimeError(name + " is not set")


class AutoTokenizer:
    @staticmethod
    def from_pretrained(model_id, **kwargs):
        _check_offline(kwargs)
        return AutoTokenizer()

    def __call__(self, texts, padding, truncation, max_length, return_tensors):
        for text in texts:
            if text == "fail":
                sys.stderr.write("stub model cannot embed fail\n")
                sys.exit(3)
            if text == "slow":
                with open(os.environ["TITLE_STUB_PIDFILE"], "w") as handle:
                    handle.write(str(os.getpid()))
                time.sleep(120)
        longest = max(min(len(t), max_length) for t in texts)
        ids = [[len(t)] * longest for t in texts]
        mask = [[1 if i < min(len(t), max_length) else 0 for i in range(longest)] for t in texts]
        self.texts = texts
        return {"input_ids": Tensor(ids), "attention_mask": Tensor(mask)}


class _Output:
    def __init__(self, hidden):
        self.last_hidden_state = Tensor(hidden)


class AutoModel:
    @staticmethod
    def from_pretrained(model_id, **kwargs):
        _check_offline(kwargs)
        log = os.environ.get("TITLE_STUB_LOG")
        if log:
            with open(log, "a", encoding="utf-8") as handle:
                handle.write(model_id + "\n")
        return AutoModel()

    def eval(self):
        return self

    def to(self, device):
        return self

    def __call__(self, input_ids, attention_mask):
        return _Output([[[1.0, float(t), 0.0] for t in row] for row in input_ids.data])
