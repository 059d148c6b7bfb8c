"""Subtitles from outside: the real binary and the real transcription script,
run by a managed "runtime" whose interpreter is the system Python with
stand-in speech and translation libraries (tests/subtitles/python_stubs),
on tiny videos made with FFmpeg."""

import concurrent.futures
import shutil
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import Client

HERE = Path(__file__).resolve().parent
STUBS = HERE.parent / "subtitles" / "python_stubs"
GOLDEN = HERE.parent / "subtitles" / "golden"
LIMIT = 300  # seconds; a hang guard for a loaded machine, not a measurement

MODEL_CACHE_MANIFEST = """subtitle_model=medium
subtitle_translation_primary=facebook/nllb-200-distilled-600M
subtitle_translation_en_to_zh_fallback=Helsinki-NLP/opus-mt-en-zh
subtitle_translation_zh_to_en_fallback=Helsinki-NLP/opus-mt-zh-en
"""

ROUTES = [("/api/videos/subtitles/state", "GET"), ("/api/subtitles/state", "GET"),
          ("/api/videos/subtitles/generate", "POST"), ("/api/videos/subtitles/delete", "POST")]


def install_stub_runtime(data_dir):
    """A managed runtime and model cache that pass the readiness check."""
    venv = data_dir / "python-runtimes" / "shared-runtime" / "venv"
    site = venv / "lib" / "python3" / "site-packages"
    shutil.copytree(STUBS, site, ignore=shutil.ignore_patterns("*.md", "__pycache__"))
    python = venv / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(f'#!/bin/sh\nPYTHONPATH="{site}" exec {sys.executable} "$@"\n')
    python.chmod(0o755)
    cache = data_dir / "model-cache"
    (cache / "huggingface" / "hub").mkdir(parents=True)
    (cache / "manifest.txt").write_text(MODEL_CACHE_MANIFEST)


def make_video(path, seconds, tone=440):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", f"testsrc=duration={seconds}:size=32x24:rate=1",
                    "-f", "lavfi", "-i", f"sine=frequency={tone}:duration={seconds}:sample_rate=8000",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", str(path)],
                   check=True, stdin=subprocess.DEVNULL)


def rows(db_path, sql, args=()):
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def write(db_path, sql, args=()):
    con = sqlite3.connect(str(db_path), timeout=30)
    try:
        con.execute(sql, args)
        con.commit()
    finally:
        con.close()


def wait_until(fn, what):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(what)


def scanned_library(client, selvane_env, lib, count):
    """Adds the folder and waits for its scan; the video codes by file name."""
    assert client.post("/api/libraries", {"path": str(lib)}).status == 202
    db = selvane_env.data_dir / "library.db"
    wait_until(lambda: rows(db, "SELECT 1 FROM scan_jobs WHERE library_path = ? AND status NOT IN"
                                " ('pending', 'running')", (str(lib),)), "the scan did not finish")
    videos = rows(db, "SELECT file_name, unique_code, stable_id FROM videos WHERE library_path = ?", (str(lib),))
    assert len(videos) == count, videos
    return {name: (code, stable) for name, code, stable in videos}


def job_state(client, code):
    r = client.get(f"/api/videos/subtitles/state?code={code}")
    assert r.status == 200, r.body
    return r.json()


def wait_job_end(client, code):
    return wait_until(lambda: (lambda s: s if s["job"]["status"] != "running" else None)(job_state(client, code)),
                      f"the subtitle job of {code} did not end")["job"]


@pytest.fixture
def stub_env(selvane_env):
    install_stub_runtime(selvane_env.data_dir)
    return selvane_env


def test_routes_without_runtime_refuse_start_and_answer_state(client, selvane_env, tmp_path):
    lib = tmp_path / "videos"
    make_video(lib / "a.mp4", 2)
    code, _ = scanned_library(client, selvane_env, lib, 1)["a.mp4"]

    state = job_state(client, code)
    assert state["videoCode"] == code
    assert state["job"]["status"] == "missing"
    assert state["job"]["message"] == "当前视频还没有生成字幕。"
    assert state["job"]["createdAt"] == "0001-01-01T00:00:00Z"
    assert state["tracks"] == []
    assert set(state["aiReadiness"]) == {"subtitle", "title", "face"}

    r = client.post("/api/videos/subtitles/generate", {"videoCode": code})
    assert r.status == 409, r.body
    assert r.json()["error"] == state["aiReadiness"]["subtitle"]["message"]
    assert rows(selvane_env.data_dir / "library.db", "SELECT COUNT(*) FROM subtitle_jobs") == [(0,)]

    r = client.post("/api/videos/subtitles/delete", {"videoCode": code})
    assert (r.status, r.json()) == (404, {"error": "没有找到对应的视频字幕"})

    other = Client(client.server).login()
    for path, body in [(f"/api/videos/subtitles/state?code={code}", None),
                       ("/api/videos/subtitles/generate", {"videoCode": code}),
                       ("/api/videos/subtitles/delete", {"videoCode": code})]:
        r = other.request("GET" if body is None else "POST", path, body=body)
        assert (r.status, r.json()) == (404, {"error": "没有找到对应的视频"}), path
    lib_state = other.get("/api/subtitles/state").json()
    assert "selectedLibraryPath" not in lib_state
    assert (lib_state["runningJobs"], lib_state["completedJobs"], lib_state["failedJobs"]) == ([], [], [])

    for path, allow in ROUTES:
        r = client.request("PUT", path)
        assert r.status == 405, path
        assert r.header("Allow") == allow, path
        assert r.json() == {"error": "method not allowed"}
    for body, error in [({"videoCode": " "}, "缺少视频编号"), ({"videoCode": "VID-000000000000"}, "没有找到对应的视频")]:
        r = client.post("/api/videos/subtitles/generate", body)
        assert r.json()["error"] == error


def test_english_video_gets_source_and_chinese_tracks(stub_env, tmp_path):
    stub_env.env["SUBTITLE_STUB_DELAY"] = "1"
    srv = stub_env.start()
    client = Client(srv).login()
    lib = tmp_path / "videos"
    make_video(lib / "talk.mp4", 650)
    code, stable = scanned_library(client, stub_env, lib, 1)["talk.mp4"]

    r = client.post("/api/videos/subtitles/generate", {"videoCode": f" {code} "})
    assert r.status == 202, r.body
    assert r.json()["message"] == "已开始在后台生成字幕。"
    assert r.json()["state"]["job"]["status"] == "running"
    r = client.post("/api/videos/subtitles/generate", {"videoCode": code})
    assert (r.status, r.json()["message"]) == (202, "字幕任务已经在后台运行。")
    r = client.post("/api/videos/subtitles/delete", {"videoCode": code})
    assert (r.status, r.json()) == (409, {"error": "字幕任务正在运行，请稍后再删除"})

    job = wait_job_end(client, code)
    assert job["status"] == "completed", job
    assert job["message"] == "字幕已生成完成，共 2 条字幕轨"
    assert (job["detectedLanguage"], job["progressCurrent"], job["progressTotal"]) == ("en", 3, 3)
    folder = stub_env.data_dir / "thumbnails" / "subtitles" / stable
    assert sorted(p.name for p in folder.iterdir() if p.suffix in (".vtt", ".srt")) == \
        ["chinese.srt", "chinese.vtt", "source.srt", "source.vtt"]
    for name in ("source.vtt", "source.srt", "chinese.vtt", "chinese.srt"):
        assert (folder / name).read_bytes() == (GOLDEN / name).read_bytes(), name

    tracks = job_state(client, code)["tracks"]
    assert [(t["kind"], t["language"], t["label"]) for t in tracks] == \
        [("source", "en", "原文（英语）"), ("chinese", "zh", "中文")]
    r = client.get(tracks[1]["url"])
    assert r.status == 200 and r.body == (GOLDEN / "chinese.vtt").read_bytes()
    assert tracks[1]["downloadUrl"] == f"/thumbnails/subtitles/{stable}/chinese.srt"

    lib_state = client.get(f"/api/subtitles/state?libraryPath={lib}").json()
    assert lib_state["selectedLibraryPath"] == str(lib)
    assert [(j["videoCode"], j["trackCount"]) for j in lib_state["completedJobs"]] == [(code, 2)]

    r = client.post("/api/videos/subtitles/generate", {"videoCode": code})
    assert (r.status, r.json()["message"]) == (200, "字幕已存在，可直接使用。")
    r = client.post("/api/videos/subtitles/delete", {"videoCode": code})
    assert (r.status, r.json()) == (200, {"message": "已删除视频字幕。"})
    assert not folder.exists()
    assert job_state(client, code)["job"]["status"] == "missing"
    srv.stop()


def test_video_without_speech_fails_and_keeps_its_audio(stub_env, tmp_path):
    stub_env.env["SUBTITLE_STUB_SPEECH"] = "none"
    srv = stub_env.start()
    client = Client(srv).login()
    lib = tmp_path / "videos"
    make_video(lib / "quiet.mp4", 3)
    code, stable = scanned_library(client, stub_env, lib, 1)["quiet.mp4"]
    assert client.post("/api/videos/subtitles/generate", {"videoCode": code}).status == 202
    job = wait_job_end(client, code)
    assert (job["status"], job["message"]) == ("failed", "未检测到可用语音内容"), job
    assert job["error"] == "未检测到可用于生成字幕的语音对白，请换一个对白更多的视频重试"
    folder = stub_env.data_dir / "thumbnails" / "subtitles" / stable
    assert sorted(p.name for p in folder.iterdir()) == ["audio.wav", "manifest.json", "progress.json"]
    assert job_state(client, code)["tracks"] == []
    srv.stop()


def test_restore_fails_jobs_of_gone_videos_and_runs_the_others(stub_env, tmp_path):
    srv = stub_env.start()
    client = Client(srv).login()
    lib = tmp_path / "videos"
    make_video(lib / "kept.mp4", 2)
    make_video(lib / "gone.mp4", 2, tone=880)
    videos = scanned_library(client, stub_env, lib, 2)
    srv.stop()

    db = stub_env.data_dir / "library.db"
    for name, (code, stable) in videos.items():
        write(db, "INSERT INTO subtitle_jobs (video_unique_code, library_path, status, model_name, created_at,"
                  " started_at, updated_at, message) VALUES (?, ?, 'running', 'medium', ?, ?, ?, '正在准备字幕模型')",
              (code, str(lib), "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"))
    write(db, "UPDATE videos SET missing = 1 WHERE unique_code = ?", (videos["gone.mp4"][0],))

    srv = stub_env.start()
    client = Client(srv).login(client.username, client.password)
    gone = rows(db, "SELECT status, message, error_text FROM subtitle_jobs WHERE video_unique_code = ?",
                (videos["gone.mp4"][0],))
    assert gone == [("failed", "字幕生成失败", "原始视频文件不可用")]
    job = wait_job_end(client, videos["kept.mp4"][0])
    assert (job["status"], job["message"]) == ("completed", "字幕已生成完成，共 2 条字幕轨"), job
    srv.stop()


def test_ten_starts_at_once_run_one_transcription_at_a_time(stub_env, tmp_path):
    active = tmp_path / "active"
    active.mkdir()
    stub_env.env["SUBTITLE_STUB_ACTIVE_DIR"] = str(active)
    stub_env.env["SUBTITLE_STUB_DELAY"] = "0.2"
    srv = stub_env.start()
    client = Client(srv).login()
    lib = tmp_path / "videos"
    make_video(lib / "v0.mp4", 2)
    for i in range(1, 10):
        shutil.copy(lib / "v0.mp4", lib / f"v{i}.mp4")
        (lib / f"v{i}.mp4").open("ab").write(bytes([i]) * 64)  # a content of its own
    codes = [code for code, _ in scanned_library(client, stub_env, lib, 10).values()]

    with concurrent.futures.ThreadPoolExecutor(10) as pool:
        answers = list(pool.map(lambda c: client.post("/api/videos/subtitles/generate", {"videoCode": c}), codes))
    assert [a.status for a in answers] == [202] * 10
    running = client.get(f"/api/subtitles/state?libraryPath={lib}").json()["runningJobs"]
    assert any(j["message"] == "正在准备字幕模型" for j in running), running
    for code in codes:
        assert wait_job_end(client, code)["status"] == "completed"
    assert not (active / "overlap").exists()
    srv.stop()
