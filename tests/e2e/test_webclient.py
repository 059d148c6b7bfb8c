"""The embedded web client over HTTP: which browser gets which pages, the
version pages, and how pages, scripts and other files are cached."""

from urllib.parse import urljoin, urlsplit

import pytest

IPHONE = ("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 "
          "(KHTML, like Gecko) Mobile/15E148")
DESKTOP = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"


@pytest.mark.parametrize("agent,path,location", [
    (IPHONE, "/", "/m/"),
    (IPHONE, "/index.html?x=1", "/m/index.html?x=1"),
    (IPHONE, "/account.html", "/m/account.html"),
    (DESKTOP, "/m/folders.html?path=a", "/folders.html?path=a"),
    (DESKTOP, "/m/", "/"),
])
def test_each_browser_is_sent_to_its_own_pages(client, agent, path, location):
    r = client.get(path, headers={"User-Agent": agent})
    assert r.status == 302
    assert r.header("Location") == location


@pytest.mark.parametrize("path", ["/api/info", "/thumbnails/none.jpg", "/session_client.js", "/login.html"])
def test_a_phone_is_not_redirected_off_api_files_and_public_pages(client, path):
    r = client.get(path, headers={"User-Agent": IPHONE})
    assert r.status in (200, 404)
    assert not (r.header("Location") or "").startswith("/m")


def test_a_phone_gets_a_desktop_only_page_as_it_is(client):
    r = client.get("/model-manager.html", headers={"User-Agent": IPHONE})
    assert r.status == 200
    assert "<title>模型管理</title>" in r.body.decode()


@pytest.mark.parametrize("path", ["/m//evil.example/a.html", "/m/%5Cevil.example/a.html", "/m/%2F%2Fevil.example/a.html"])
def test_the_redirect_never_names_another_host(client, path):
    r = client.get(path, headers={"User-Agent": DESKTOP})
    location = r.header("Location") or ""
    # Browsers read a backslash in a path as a slash.
    resolved = urlsplit(urljoin("http://127.0.0.1:1/a/", location.replace("\\", "/")))
    assert resolved.netloc == "127.0.0.1:1", location


def test_version_pages_by_head_and_get(anon_client):
    head = anon_client.request("HEAD", "/login.html")
    assert head.status == 200
    assert head.header("Cache-Control") == "no-store"
    assert head.header("Content-Type") == "text/html; charset=utf-8"
    assert head.body == b""
    for page in ("/login.html", "/register.html"):
        body = anon_client.get(page).body.decode()
        assert "v1.10.1" in body
        assert "__SELVANE_SERVER_VERSION__" not in body
    r = anon_client.post("/login.html", {})
    assert r.status == 405
    assert r.header("Allow") == "GET, HEAD"


def test_files_pages_and_caching(client):
    assert client.get("/index.html").status == 301
    assert client.get("/no-such-page.html").status == 404
    assert client.get("/no-such-folder/").status == 404

    full = client.get("/session_client.js")
    assert full.status == 200
    assert full.header("Cache-Control") == "no-store"
    assert full.header("Content-Type").startswith("text/javascript")
    part = client.get("/session_client.js", headers={"Range": "bytes=0-9"})
    assert part.status == 206
    assert part.body == full.body[:10]

    home = client.get("/")
    assert home.status == 200 and home.header("Cache-Control") == "no-store"
    css = client.get("/styles-base.css?v=20261214-1")
    assert css.status == 200 and css.header("Cache-Control") == "no-store"
    icon = client.get("/favicon.ico")
    assert icon.status == 200
    assert icon.header("Cache-Control") is None


def test_public_files_need_no_session(anon_client):
    for path in ("/session_client.js", "/favicon.ico", "/styles-base.css", "/m/login.html", "/m/register.html"):
        assert anon_client.get(path).status == 200, path
    r = anon_client.get("/account.html")
    assert r.status == 302
    assert r.header("Location") == "/login.html?next=%2Faccount.html"
