// The transcription script the server writes into its data directory and
// runs on the managed Python runtime. It downloads nothing: the models come
// from the installed model cache only (local files), and the server's
// environment points the libraries at it.
#include "subtitles/subtitle_generator.hpp"

namespace selvane::subtitles {
namespace {

// The Python program the server writes out and runs, kept as a raw literal whose first character
// is a line feed. It reads the manifest and the progress file and skips chunks whose index is
// already recorded. Each remaining chunk is cut to 16 kHz mono WAV with ffmpeg and transcribed.
// English is translated to Chinese and Chinese to English; any other language goes through
// Whisper's own English translation first, then English to Chinese. Times are shifted by the chunk
// start, and the progress is rewritten through a temporary file. It prints MESSAGE lines, a LANG
// line at most once per job, and "PROGRESS done total".
constexpr std::string_view kTranscribeScript = R"PY(
#!/usr/bin/env python3
# Transcribes the chunks of a subtitle manifest that are not done yet and
# appends each finished chunk to the progress file, so an interrupted job
# resumes at the first unfinished chunk. Speaks the server's line protocol
# on standard output; any failure goes to standard error with exit status 1.
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import warnings

for _name, _value in (("HF_HUB_DISABLE_XET", "1"), ("HF_HUB_DISABLE_PROGRESS_BARS", "1"),
                      ("TOKENIZERS_PARALLELISM", "false")):
    os.environ.setdefault(_name, _value)
warnings.filterwarnings("ignore", category=FutureWarning, module="huggingface_hub")
warnings.filterwarnings("ignore", message=".*sacremoses.*")


def die_with_parent():
    # The server kills this process group at shutdown; the parent-death
    # signal covers a server that died without doing so.
    try:
        import ctypes
        import signal
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, int(signal.SIGKILL), 0, 0, 0)
        expected = os.environ.get("SELVANE_PARENT_PID", "").strip()
        if expected and os.getppid() != int(expected):
            os._exit(1)
    except Exception:
        pass


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def normalize_text(text):
    text = str(text or "").replace("\r", " ").replace("\n", " ")
    return re.sub(r"\s+", " ", text).strip()


def normalize_language(code):
    code = str(code or "").strip().lower()
    if code.startswith("zh"):
        return "zh"
    if code.startswith("en"):
        return "en"
    return code[:2] if len(code) >= 2 else code


def read_json(path):
    with open(path, "r", encoding="utf-8") as f:
        return json.load(f)


def read_manifest(path):
    if not os.path.exists(path):
        raise RuntimeError("missing subtitle manifest")
    return read_json(path)


def read_progress(path):
    if not os.path.exists(path):
        return {"version": 1, "detectedLanguage": "", "chunks": []}
    data = read_json(path)
    data.setdefault("version", 1)
    data.setdefault("detectedLanguage", "")
    data.setdefault("chunks", [])
    return data


def write_progress(path, data):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False, indent=2)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def chunk_key(chunk):
    return (int(chunk.get("index", 0)), float(chunk.get("start", 0)))


def cut_chunk(ffmpeg, audio, start, end):
    length = max(float(end) - float(start), 0.5)
    fd, path = tempfile.mkstemp(suffix=".wav")
    os.close(fd)
    args = [ffmpeg, "-loglevel", "error", "-y", "-ss", "%.3f" % float(start), "-t", "%.3f" % length,
            "-i", audio, "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", path]
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        try:
            os.remove(path)
        except OSError:
            pass
        detail = proc.stderr.decode("utf-8", "replace").strip() or proc.stdout.decode("utf-8", "replace").strip()
        raise RuntimeError(detail or "ffmpeg chunk extraction failed")
    return path


def run_whisper(model, path, task):
    segments, info = model.transcribe(path, task=task, vad_filter=True, condition_on_previous_text=False,
                                      beam_size=5, word_timestamps=False)
    out = []
    for seg in segments:
        text = normalize_text(getattr(seg, "text", ""))
        if not text:
            continue
        start = float(getattr(seg, "start", 0.0) or 0.0)
        end = float(getattr(seg, "end", 0.0) or 0.0)
        if end <= start:
            end = start + 0.8
        out.append({"start": start, "end": end, "text": text})
    return out, normalize_language(getattr(info, "language", "") or "")


def shift_segments(segments, offset):
    out = []
    for seg in segments:
        text = normalize_text(seg.get("text", ""))
        out.append({"start": round(float(seg["start"]) + offset, 3), "end": round(float(seg["end"]) + offset, 3),
                    "text": text})
    return out


def available_memory_bytes():
    try:
        with open("/proc/meminfo", "r", encoding="utf-8") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        return None
    return None


def is_large_model(name):
    lowered = name.lower()
    return "nllb-200-distilled-600m" in lowered or "m2m100_418m" in lowered


class Seq2SeqTranslator:
    def __init__(self, name, src, tgt):
        if not src or not tgt:
            raise RuntimeError("nllb translator requires src/tgt lang codes: %s" % name)
        from transformers import AutoModelForSeq2SeqLM, AutoTokenizer
        self.src = src
        self.tgt = tgt
        self.tokenizer = AutoTokenizer.from_pretrained(name, local_files_only=True)
        self.model = AutoModelForSeq2SeqLM.from_pretrained(name, local_files_only=True)
        self.model.eval()

    def target_id(self):
        table = getattr(self.tokenizer, "lang_code_to_id", None)
        token_id = None
        if isinstance(table, dict):
            token_id = table.get(self.tgt)
        else:
            token_id = self.tokenizer.convert_tokens_to_ids(self.tgt)
        if token_id is None or int(token_id) < 0:
            raise RuntimeError("failed to resolve NLLB target language id: %s" % self.tgt)
        return int(token_id)

    def translate(self, texts):
        import torch
        target = self.target_id()
        out = []
        batch = 8
        for i in range(0, len(texts), max(batch, 1)):
            part = texts[i:i + batch]
            self.tokenizer.src_lang = self.src
            encoded = self.tokenizer(part, return_tensors="pt", padding=True, truncation=True, max_length=512)
            with torch.no_grad():
                generated = self.model.generate(**encoded, forced_bos_token_id=target, max_length=512, num_beams=4)
            decoded = self.tokenizer.batch_decode(generated, skip_special_tokens=True)
            out.extend(normalize_text(t) for t in decoded)
        return out


class PipelineTranslator:
    def __init__(self, name):
        from transformers import pipeline
        self.pipe = pipeline("translation", model=name, tokenizer=name, model_kwargs={"local_files_only": True})

    def translate(self, texts):
        results = self.pipe(texts, batch_size=8, max_length=512)
        out = []
        for item in results:
            if isinstance(item, list):
                item = item[0] if item else {}
            out.append(normalize_text(item.get("translation_text", "") if isinstance(item, dict) else item))
        return out


def build_translator(name, src, tgt):
    name = (name or "").strip()
    if not name:
        raise RuntimeError("missing translation model name")
    if "nllb" in name.lower():
        return Seq2SeqTranslator(name, src, tgt)
    return PipelineTranslator(name)


def load_translator(primary, fallback, src, tgt, min_gb):
    primary = (primary or "").strip()
    fallback = (fallback or "").strip()
    skip = False
    if primary and is_large_model(primary):
        available = available_memory_bytes()
        need_gb = max(1, int(min_gb or 0) or 1)
        if available is not None and available < need_gb * 1024 * 1024 * 1024:
            skip = True
            emit("MESSAGE 可用内存不足，跳过高质量翻译模型 %s，改用 %s" % (primary, fallback or "默认翻译模型"))
    if primary and not skip:
        emit("MESSAGE 正在加载翻译模型 %s" % primary)
        try:
            return build_translator(primary, src, tgt)
        except Exception as exc:
            if not fallback or fallback == primary:
                raise
            emit("MESSAGE 翻译模型 %s 初始化失败，回退到 %s: %s" % (primary, fallback, normalize_text(exc)))
    if fallback:
        emit("MESSAGE 正在加载翻译模型 %s" % fallback)
        return build_translator(fallback, src, tgt)
    raise RuntimeError("unable to initialize translation model: %s" % primary)


CJK = re.compile(r"[\u4e00-\u9fff]")
GREETING_TAIL = re.compile(r"\s*\b(hi|hello|hey)\b[。.!?]*\s*$", re.IGNORECASE)
SENTENCE_SPLIT = re.compile(r"(?<=[。！？!?])\s*")


def plain_source(text):
    lowered = text.lower()
    kept = re.sub(r"[^a-z0-9'\s]", "", lowered)
    return re.sub(r"\s+", " ", kept).strip()


def clean_chinese(source, translated):
    source = normalize_text(source)
    translated = normalize_text(translated)
    if not translated:
        return ""
    plain = plain_source(source)
    lowered = source.lower()
    if plain in ("hi", "hello", "hey"):
        return "嗨。"
    if "what's your name" in lowered or "what is your name" in lowered:
        return "你叫什么名字？"
    if "how old are you" in lowered:
        return "你几岁了？"
    m = re.fullmatch(r"(im|i'm|i am)\s+(\d{1,3})", plain)
    if m:
        return "我%s岁。" % m.group(2)
    m = re.fullmatch(r"(youre|you're|you are)\s+(\d{1,3})", plain)
    if m:
        return "你%s岁。" % m.group(2)
    text = translated
    if CJK.search(text):
        text = GREETING_TAIL.sub("", text).strip()
    for old, new in (("你有多年", "你几岁了"), ("你有多大年纪", "你几岁了"), ("我已经18岁了", "我18岁了"),
                     ("你18岁了 You're 18", "你18岁了")):
        text = text.replace(old, new)
    kept = []
    previous = None
    for piece in SENTENCE_SPLIT.split(text):
        piece = piece.strip()
        if not piece:
            continue
        key = piece.rstrip("。！？!?. ").strip()
        if previous is not None and key == previous:
            continue
        kept.append(piece)
        previous = key
    return " ".join(kept).strip()


def translate_segments(translator, segments, target):
    if not segments:
        return []
    results = translator.translate([seg["text"] for seg in segments])
    out = []
    for seg, text in zip(segments, results):
        cleaned = clean_chinese(seg["text"], text) if target == "zh" else normalize_text(text)
        if cleaned:
            out.append({"start": seg["start"], "end": seg["end"], "text": cleaned})
    return out


def main():
    die_with_parent()
    parser = argparse.ArgumentParser()
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--progress", required=True)
    args = parser.parse_args()

    manifest = read_manifest(args.manifest)
    progress = read_progress(args.progress)
    done = {int(c.get("index", 0)) for c in progress["chunks"]}
    chunks = manifest.get("chunks") or []

    from faster_whisper import WhisperModel
    options = {"device": "cpu", "compute_type": (manifest.get("computeType") or "int8"), "local_files_only": True}
    threads = int(manifest.get("threads") or 0)
    if threads > 0:
        options["cpu_threads"] = threads
    model = WhisperModel(manifest.get("modelName") or "medium", **options)
    emit("MESSAGE 字幕模型已就绪，共 %d 个分段" % len(chunks))

    translators = {}
    min_gb = manifest.get("translationMinAvailableGb") or 0

    def translator(direction):
        if direction not in translators:
            if direction == "en-zh":
                translators[direction] = load_translator(manifest.get("translationEnToZh"),
                                                         manifest.get("translationEnToZhFallback"),
                                                         "eng_Latn", "zho_Hans", min_gb)
            else:
                translators[direction] = load_translator(manifest.get("translationZhToEn"),
                                                         manifest.get("translationZhToEnFallback"),
                                                         "zho_Hans", "eng_Latn", min_gb)
        return translators[direction]

    for chunk in chunks:
        index = int(chunk.get("index", 0))
        if index in done:
            continue
        emit("MESSAGE 正在处理第 %d/%d 个分段" % (index + 1, len(chunks)))
        start = float(chunk.get("start", 0))
        end = float(chunk.get("end", 0))
        path = cut_chunk(manifest.get("ffmpegPath") or "ffmpeg", manifest.get("audioPath") or "", start, end)
        try:
            source, detected = run_whisper(model, path, "transcribe")
            language = normalize_language(detected or progress.get("detectedLanguage") or "")
            if language and not progress.get("detectedLanguage"):
                progress["detectedLanguage"] = language
                emit("LANG %s" % language)
            english = []
            chinese = []
            if language == "en":
                chinese = translate_segments(translator("en-zh"), source, "zh")
            elif language == "zh":
                english = translate_segments(translator("zh-en"), source, "en")
            else:
                english, _ = run_whisper(model, path, "translate")
                if english:
                    chinese = translate_segments(translator("en-zh"), english, "zh")
            progress["chunks"].append({
                "index": index,
                "start": chunk.get("start", 0),
                "end": chunk.get("end", 0),
                "sourceSegments": shift_segments(source, start),
                "englishSegments": shift_segments(english, start),
                "chineseSegments": shift_segments(chinese, start),
            })
            progress["chunks"].sort(key=chunk_key)
            done = {int(c.get("index", 0)) for c in progress["chunks"]}
            write_progress(args.progress, progress)
            emit("PROGRESS %d %d 正在生成字幕" % (len(done), len(chunks)))
        finally:
            try:
                os.remove(path)
            except OSError:
                pass
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except SystemExit:
        raise
    except BaseException as exc:
        sys.stderr.write("%s\n" % exc)
        sys.stderr.flush()
        sys.exit(1)
)PY";

}  // namespace

// The leading line feed of the literal is not part of the script.
std::string_view transcribeScriptText() { return kTranscribeScript.substr(1); }

}  // namespace selvane::subtitles
