"""Accounts through the real server and the local account service."""

import json
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import Client, free_port

PUBLIC_PATHS = [
    "/healthz", "/api/login", "/api/logout", "/api/session", "/api/session/restore", "/api/register",
    "/login.html", "/register.html", "/m/login.html", "/m/register.html", "/favicon.ico",
    "/styles-base.css", "/session_client.js",
]


def unique_name():
    return "u" + uuid.uuid4().hex[:10]


def set_cookies(resp):
    return [v for k, v in resp.headers if k.lower() == "set-cookie"]


class FakeCenter:
    """A central service on loopback that answers every call with one reply."""

    def __init__(self, status, body):
        outer = self
        self.calls = []

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                outer.calls.append(self.path)
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def server_with_center(selvane_env, base):
    env = dict(selvane_env.env)
    env["SELVANE_CENTER_BASE_URL"] = base
    return selvane_env.start(env=env)


def login_body(user, password="secret-pass"):
    return {"username": user, "password": password}


def test_without_session_api_is_401_and_pages_redirect(server):
    r = server.request("GET", "/api/info")
    assert r.status == 401
    assert r.body == '{"error":"请先登录"}\n'.encode()
    r = server.request("GET", "/thumbnails/x.jpg")
    assert r.status == 302
    assert r.header("Location") == "/login.html?next=%2Fthumbnails%2Fx.jpg"
    for path in PUBLIC_PATHS:
        r = server.request("GET", path)
        assert r.status != 401, path
        assert not (r.header("Location") or "").startswith("/login.html"), path


def test_register_sign_in_and_use_the_cookie(server, anon_client):
    user = unique_name()
    reg = anon_client.post("/api/register", {"username": user, "password": "secret-pass", "passwordConfirm": "secret-pass"})
    assert reg.status == 200, reg.body
    assert reg.json()["message"] == "注册成功"
    r = anon_client.post("/api/login", login_body(user))
    assert r.status == 200, r.body
    body = r.json()
    assert body["authenticated"] is True
    assert body["userId"] > 0
    assert body["username"] == user
    token = body["sessionToken"]
    cookies = set_cookies(r)
    assert len(cookies) == 1
    attrs = [a.strip() for a in cookies[0].split(";")]
    assert attrs[0] == f"selvane_session_{server.port}={token}"
    assert {"Path=/", "HttpOnly", "SameSite=Lax"} <= set(attrs)
    info = server.request("GET", "/api/info", headers={"Cookie": attrs[0]})
    assert info.status == 200
    assert info.json()["port"] == server.port
    state = server.request("GET", "/api/session", headers={"Cookie": attrs[0]})
    assert state.json()["username"] == user
    restore = server.request("POST", "/api/session/restore", body={"sessionToken": token})
    assert restore.status == 200 and restore.json()["sessionToken"] == token
    # The query token counts on the video byte route only.
    assert server.request("GET", f"/api/info?sessionToken={token}").status == 401
    assert server.request("GET", f"/api/videos/source?code=VID-000000000000&sessionToken={token}").status != 401


def test_wrong_password(client, anon_client):
    r = anon_client.post("/api/login", login_body(client.username, "not-the-password"))
    assert r.status == 401
    assert r.json() == {"error": "账号或密码错误"}


@pytest.mark.parametrize("status,body,want_status,want_error", [
    (403, '{"error":" nope "}', 403, "nope"),
    (200, "not json", 502, "中心返回的 server 登录状态无效，请稍后重试"),
    (200, '{"userId":0,"sessionToken":"t"}', 502, "中心返回的 server 登录状态无效，请稍后重试"),
])
def test_central_answers_are_passed_on(selvane_env, status, body, want_status, want_error):
    fake = FakeCenter(status, body)
    try:
        srv = server_with_center(selvane_env, fake.base)
        r = srv.request("POST", "/api/login", body=login_body("someone"))
        assert (r.status, r.json()) == (want_status, {"error": want_error})
        assert fake.calls == ["/api/server/login"]
    finally:
        fake.close()


@pytest.mark.parametrize("base,want_status,want_error", [
    ("", 503, "中心地址未配置"),
    ("http://center.example.invalid", 503, "中心地址必须使用 https 协议"),
    ("unreachable", 502, "中心服务不可用，请稍后重试"),
])
def test_center_address_problems(selvane_env, base, want_status, want_error):
    if base == "unreachable":
        base = f"http://127.0.0.1:{free_port()}"
    srv = server_with_center(selvane_env, base)
    r = srv.request("POST", "/api/login", body=login_body("someone"))
    assert (r.status, r.json()) == (want_status, {"error": want_error})


def test_relayed_request_gets_a_session_cookie(server, center, client):
    r = center.request("POST", "/api/server/login", {"username": client.username, "password": client.password})
    token = r.json()["sessionToken"]
    info = server.request("GET", "/api/info", headers={"X-Selvane-Server-Session": token})
    assert info.status == 200
    assert set_cookies(info)[0].startswith(f"selvane_session_{server.port}={token};")
    assert server.request("GET", "/api/info", headers={"X-Selvane-Server-Session": "forged"}).status == 401


def test_change_password_ends_every_session_of_the_user(server, client):
    second = Client(server)
    second.login(client.username, client.password)
    other = Client(server).login()
    r = client.post("/api/change-password", {"oldPassword": client.password, "newPassword": "changed-pass",
                                             "newPasswordConfirm": "changed-pass"})
    assert r.status == 200, r.body
    assert r.json() == {"ok": True, "message": "密码已更新，请重新登录"}
    assert client.get("/api/info").status == 401
    assert second.get("/api/info").status == 401
    assert other.get("/api/info").status == 200
    assert Client(server).login(client.username, "changed-pass").get("/api/info").status == 200


def test_wrong_old_password_is_not_a_sign_out(client):
    # The web client treats any 401 as an ended session and leaves the page.
    r = client.post("/api/change-password", {"oldPassword": "not-the-password", "newPassword": "changed-pass",
                                             "newPasswordConfirm": "changed-pass"})
    assert r.status != 401
    assert (r.status, r.json()) == (400, {"error": "原密码不正确"})
    assert client.get("/api/info").status == 200


def test_logout_and_registration(server, client, anon_client):
    other = Client(server).login()
    # Registering signs out nobody else.
    reg = other.post("/api/register", {"username": unique_name(), "password": "secret-pass",
                                       "passwordConfirm": "secret-pass"})
    assert reg.status == 200
    assert client.get("/api/info").status == 200
    out = client.post("/api/logout")
    assert (out.status, out.json()) == (200, {"message": "ok"})
    names = sorted(c.split("=", 1)[0] for c in set_cookies(out))
    assert names == [f"selvane_restore_session_{server.port}", f"selvane_session_{server.port}"]
    assert client.get("/api/info").status == 401
    anon = anon_client.post("/api/logout")
    assert (anon.status, anon.json()) == (200, {"message": "ok"})
