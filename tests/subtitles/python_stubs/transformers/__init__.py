"""Stand-in for transformers: no sequence-to-sequence model is cached, the
translation pipeline answers from a fixed table."""

__version__ = "0.0-stub"

TABLE = {
    "Hello!": "你好！Hello",
    "I'm 18": "我已经18岁了",
    "Nice to meet you. Nice to meet you.": "很高兴见到你。很高兴见到你。",
}


class AutoTokenizer:
    @staticmethod
    def from_pretrained(name, **kwargs):
        raise OSError("%s is not in the model cache" % name)


class AutoModelForSeq2SeqLM(AutoTokenizer):
    pass


def pipeline(task, model=None, tokenizer=None, **kwargs):
    if not kwargs.get("model_kwargs", {}).get("local_files_only"):
        raise RuntimeError("stub pipeline asked to download " + str(model))

    def translate(texts, batch_size=8, max_length=512):
        return [{"translation_text": TABLE.get(t, "译：" + t)} for t in texts]

    return translate
