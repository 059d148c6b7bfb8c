"""The model manager routes against a package service of our own on loopback."""

import base64
import hashlib
import http.server
import io
import json
import tarfile
import threading
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

KEY_ID = "e2ekey1"


def sign(key, package):
    """The signed message is the archive's SHA-256 as lower-case hex text."""
    return base64.b64encode(key.sign(hashlib.sha256(package).hexdigest().encode())).decode()


def runtime_package():
    """A runtime package: an interpreter and the modules of every feature."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        def add(name, data=b""):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755
            tar.addfile(info, io.BytesIO(data))
        add("shared-runtime/venv/bin/python", b"#!/bin/sh\n")
        site = "shared-runtime/venv/lib/python3.11/site-packages/"
        for m in ("faster_whisper", "filelock", "huggingface_hub", "transformers", "torch", "yaml",
                  "sentencepiece", "cv2", "insightface", "numpy", "onnxruntime", "scipy", "sklearn"):
            add(site + m + "/__init__.py")
    return buf.getvalue()


class PackageService:
    """Serves one manifest (runtime only) for every version, and the package."""

    def __init__(self):
        self.package = runtime_package()
        self.key = Ed25519PrivateKey.generate()
        self.entry = {"file": "rt/selvane-runtime.tar.gz",
                      "sha256": hashlib.sha256(self.package).hexdigest().upper(),
                      "sizeBytes": len(self.package),
                      "signature": sign(self.key, self.package), "keyId": KEY_ID}
        self.requests = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                service.requests.append(self.path)
                if self.path.endswith("/model-packages-manifest.json"):
                    body = json.dumps({"runtime": service.entry}).encode()
                elif self.path.endswith("/rt/selvane-runtime.tar.gz"):
                    body = service.package
                else:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/pk"

    @property
    def public_key(self):
        raw = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return base64.b64encode(raw).decode()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def service():
    s = PackageService()
    yield s
    s.close()


def start_manager(selvane_env, service, base):
    from conftest import Client
    env = dict(selvane_env.env)
    env["SELVANE_MODEL_PACKAGE_BASE_URL"] = base
    env["SELVANE_MODEL_PACKAGE_PUBLIC_KEY"] = service.public_key
    env["SELVANE_MODEL_PACKAGE_KEY_ID"] = KEY_ID
    env["SELVANE_SERVER_VERSION"] = "1.10.1"
    srv = selvane_env.start(env=env)
    return srv, Client(srv).login()


@pytest.fixture
def manager(selvane_env, service):
    srv, client = start_manager(selvane_env, service, service.base)
    yield client
    srv.stop()


def wait_job_end(client):
    deadline = time.monotonic() + 60  # a guard against a hang, not a measure
    while time.monotonic() < deadline:
        job = client.get("/api/model-manager/state").json()["job"]
        if not job["running"]:
            return job
        time.sleep(0.1)
    raise AssertionError("package job did not end")


def test_state_before_any_job(manager):
    r = manager.get("/api/model-manager/state")
    assert r.status == 200, r.body
    s = r.json()
    assert list(s) == ["runtime", "modelCache", "readiness", "packages", "publicKeyConfigured", "job"]
    job = s["job"]
    assert job == {"target": "", "running": False, "status": "idle", "message": "暂无下载任务",
                   "downloadedBytes": 0, "totalBytes": 0, "stageIndex": 0, "stageCount": 0,
                   "stageProgress": 0, "overallProgress": 0}
    assert s["publicKeyConfigured"] is True
    assert {f: s["readiness"][f]["code"] for f in ("subtitle", "title", "face")} == \
        {"subtitle": "missing_runtime", "title": "missing_runtime", "face": "missing_runtime"}
    assert s["readiness"]["title"]["message"].endswith("；当前会回退到精确标题分组。")
    assert [p["target"] for p in s["packages"]] == ["model_cache", "runtime"]


@pytest.mark.parametrize("method,path,allow", [
    ("GET", "/api/model-manager/download", "POST"),
    ("GET", "/api/model-manager/retry", "POST"),
    ("GET", "/api/model-manager/cancel", "POST"),
    ("POST", "/api/model-manager/state", "GET"),
    ("HEAD", "/api/model-manager/state", "GET"),
])
def test_wrong_method(manager, method, path, allow):
    r = manager.request(method, path)
    assert r.status == 405
    assert r.header("Allow") == allow


@pytest.mark.parametrize("body,status,error", [
    ({"target": "ffmpeg"}, 400, "不支持的下载目标，仅支持 runtime 或 model_cache"),
    # The service offers no model cache and the built-in row has no digest.
    ({"target": "  Model_Cache "}, 400, "model_cache 下载配置不完整，请设置 URL 和 SHA256"),
    ({"target": 5}, 400, None),
])
def test_download_refusals(manager, body, status, error):
    r = manager.post("/api/model-manager/download", body)
    assert r.status == status, r.body
    if error:
        assert r.json() == {"error": error}
    else:
        assert r.json()["error"].startswith("invalid JSON: ")


def test_runtime_download_installs_and_changes_readiness(manager, service):
    assert manager.post("/api/model-manager/cancel").status == 409
    r = manager.post("/api/model-manager/download", {"target": "runtime"})
    assert r.status == 202, r.body
    assert r.json()["message"] == "已开始下载并安装 runtime 包"
    assert r.json()["job"]["target"] == "runtime"
    job = wait_job_end(manager)
    assert job["status"] == "succeeded", job
    assert job["overallProgress"] == 100
    assert job["actualSha256"] == hashlib.sha256(service.package).hexdigest()
    for hidden in ("packageUrl", "expectedSha256", "downloadPath"):
        assert hidden not in job
    s = manager.get("/api/model-manager/state").json()
    assert s["runtime"]["installed"] and s["runtime"]["pythonExists"]
    assert "/python-runtimes/installs/runtime-" in s["runtime"]["rootPath"]
    # The runtime passes now; the model cache is what is missing.
    assert s["readiness"]["face"]["code"] == "missing_model_cache"
    runtime_pkg = [p for p in s["packages"] if p["target"] == "runtime"][0]
    assert runtime_pkg["url"] == service.base + "/" + runtime_pkg["url"].split("/pk/")[1]
    assert runtime_pkg["url"].endswith("/v1.10.1/rt/selvane-runtime.tar.gz")
    assert manager.post("/api/model-manager/cancel").json() == {"error": "当前没有正在运行的模型下载任务"}
    r = manager.post("/api/model-manager/retry")
    assert r.status == 409
    assert r.json() == {"error": "当前没有可继续的失败或已取消任务"}


def drop_signature(service):
    del service.entry["signature"], service.entry["keyId"]


def unknown_key_id(service):
    service.entry["keyId"] = "other-key"


def another_key(service):
    service.entry["signature"] = sign(Ed25519PrivateKey.generate(), service.package)


@pytest.mark.parametrize("change,error", [
    (drop_signature, "安装包缺少签名，拒绝安装"),
    (unknown_key_id, "未配置签名 key id: other-key"),
    (another_key, "签名校验失败"),
])
def test_package_without_a_valid_signature_fails_and_unpacks_nothing(manager, service, selvane_env, change, error):
    change(service)
    r = manager.post("/api/model-manager/download", {"target": "runtime"})
    assert r.status == 202, r.body
    job = wait_job_end(manager)
    assert (job["status"], job["stageLabel"], job["error"]) == ("failed", "校验", error), job
    assert any(p.endswith("/rt/selvane-runtime.tar.gz") for p in service.requests)
    s = manager.get("/api/model-manager/state").json()
    assert not s["runtime"]["installed"]
    assert s["readiness"]["face"]["code"] == "missing_runtime"
    assert not (selvane_env.data_dir / ".model-manager" / "tmp" / "extract-runtime").exists()
    assert not list(selvane_env.data_dir.glob("**/venv/bin/python"))


def test_plain_http_package_address_to_another_host_is_refused(selvane_env, service):
    # 0.0.0.0 reaches this machine, so only the address rule keeps the
    # server from fetching the manifest and the package.
    port = service.httpd.server_address[1]
    srv, client = start_manager(selvane_env, service, f"http://0.0.0.0:{port}/pk")
    try:
        r = client.post("/api/model-manager/download", {"target": "runtime"})
        assert r.status == 400, r.body
        assert r.json() == {"error": "runtime 下载配置不完整，请设置 URL 和 SHA256"}
        assert service.requests == []
    finally:
        srv.stop()


def test_unreadable_resume_file_is_set_aside_and_the_server_starts(selvane_env):
    from conftest import Client
    resume = selvane_env.data_dir / ".model-manager" / "resume"
    resume.mkdir(parents=True)
    (resume / "runtime.json").write_bytes(b"\x00\x9c garbage")
    srv = selvane_env.start()
    assert "model package resume file" in srv.output()
    aside = sorted(p.name for p in resume.iterdir())
    assert len(aside) == 1 and aside[0].startswith("runtime.json.unreadable-")
    c = Client(srv)
    c.login()
    assert c.get("/api/model-manager/state").json()["job"]["status"] == "idle"
    srv.stop()
    # The next start leaves the renamed file alone.
    selvane_env.start().stop()
    assert sorted(p.name for p in resume.iterdir()) == aside
