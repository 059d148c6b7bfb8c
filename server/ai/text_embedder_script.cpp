// The helper script the text embedder writes to "title-runtime/embedder.py"
// and runs on the managed runtime. It reads a request file (model id, batch
// size, texts), embeds the texts with mean pooling over the attention mask
// and unit-length vectors, and writes one record per text in input order.
// It loads the model from local files only; the server sets the offline
// variables too, so a missing cache fails instead of downloading.
#include "ai/text_embedder.hpp"

namespace selvane::ai {

namespace {

constexpr std::string_view kScript = R"PY(# -*- coding: utf-8 -*-
"""Embeds title texts for the server's title grouping (written by the server)."""
import argparse
import json
import os
import sys

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")


def read_request(path):
    with open(path, "r", encoding="utf-8") as handle:
        request = json.load(handle) or {}
    model_id = str(request.get("model") or "").strip()
    texts = []
    for item in request.get("texts") or []:
        text = str(item).strip()
        if text:
            texts.append(text)
    batch_size = request.get("batchSize")
    batch_size = 32 if batch_size is None else int(batch_size)
    return model_id, texts, max(1, batch_size)


def embed(model_id, texts, batch_size):
    import torch
    from transformers import AutoModel, AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(model_id, local_files_only=True)
    model = AutoModel.from_pretrained(model_id, local_files_only=True)
    model.eval()
    device = "cuda" if torch.cuda.is_available() else "cpu"
    model.to(device)

    records = []
    with torch.no_grad():
        for start in range(0, len(texts), batch_size):
            batch = texts[start:start + batch_size]
            encoded = tokenizer(batch, padding=True, truncation=True, max_length=64, return_tensors="pt")
            encoded = {key: value.to(device) for key, value in encoded.items()}
            output = model(**encoded)
            hidden = output.last_hidden_state
            mask = encoded["attention_mask"].unsqueeze(-1).expand(hidden.size()).float()
            summed = torch.sum(hidden * mask, 1)
            counts = torch.clamp(mask.sum(1), min=1e-9)
            pooled = torch.nn.functional.normalize(summed / counts, p=2, dim=1)
            for text, vector in zip(batch, pooled.cpu().tolist()):
                records.append({"text": text, "embedding": [float(x) for x in vector]})
    return records


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--input", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    model_id, texts, batch_size = read_request(args.input)
    if not model_id:
        sys.exit("missing model id")
    records = embed(model_id, texts, batch_size)
    with open(args.output, "w", encoding="utf-8") as handle:
        json.dump({"model": model_id, "embeddings": records}, handle, ensure_ascii=True)


if __name__ == "__main__":
    main()
)PY";

}  // namespace

std::string_view titleEmbedderScript() { return kScript; }

}  // namespace selvane::ai
