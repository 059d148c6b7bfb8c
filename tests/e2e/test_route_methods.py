"""Every route of the route table answers each method it does not take the
same way: status, body and every header but Date, for a signed-in client,
for a client without a session (the sign-in check comes first outside the
public routes) and for a write from another site (the cross-site guard comes
first for unsafe methods). HEAD is a method of its own: a route that takes
GET alone refuses it."""

METHODS = ("GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS")
ANY = METHODS
GET, POST, GET_HEAD, GET_POST = ("GET",), ("POST",), ("GET", "HEAD"), ("GET", "POST")

# The route table in its order, each path with the methods it takes.
ROUTES = [
    ("/healthz", ANY),
    ("/api/login", POST),
    ("/api/register", POST),
    ("/api/logout", POST),
    ("/api/session", GET),
    ("/api/session/restore", POST),
    ("/api/desktop-update/state", GET),
    ("/api/desktop-update/download", POST),
    ("/api/desktop-update/apply", POST),
    ("/api/change-password", POST),
    ("/api/ffmpeg-runtime/state", GET),
    ("/login.html", GET_HEAD),
    ("/register.html", GET_HEAD),
    ("/api/info", ANY),
    ("/api/library", GET),
    ("/api/libraries", GET_POST),
    ("/api/library/thumbnails/state", GET),
    ("/api/library/folders/state", GET),
    ("/api/library/folders/node", GET),
    ("/api/library/folders/videos", GET),
    ("/api/library/auto-scan/state", GET),
    ("/api/libraries/nav-state", GET),
    ("/api/libraries/pin", POST),
    ("/api/libraries/hidden", POST),
    ("/api/libraries/auto-scan", POST),
    ("/api/libraries/thumbnail-mode", POST),
    ("/api/libraries/video-sort", POST),
    ("/api/libraries/video-tag-filters", POST),
    ("/api/libraries/video-threshold-filters", POST),
    ("/api/libraries/name", POST),
    ("/api/libraries/detail-action-order", POST),
    ("/api/libraries/detail-action-order/apply-all", POST),
    ("/api/libraries/quick-actions", POST),
    ("/api/library/auto-scan/run", POST),
    ("/api/libraries/delete", POST),
    ("/api/libraries/rebuild-persons", POST),
    ("/api/libraries/persons/pause", POST),
    ("/api/libraries/persons/resume", POST),
    ("/api/persons/state", GET),
    ("/api/persons/search", GET),
    ("/api/persons/detail", GET),
    ("/api/persons/name", POST),
    ("/api/persons/cover", POST),
    ("/api/persons/merge", POST),
    ("/api/libraries/thumbnail", POST),
    ("/api/libraries/rebuild-name-categories", POST),
    ("/api/videos/detail", GET),
    ("/api/videos/persons", GET),
    ("/api/videos/name", POST),
    ("/api/videos/like", POST),
    ("/api/videos/multi-player/join", POST),
    ("/api/videos/cover", POST),
    ("/api/videos/source", GET_HEAD),
    ("/api/videos/playback/state", GET),
    ("/api/videos/playback/low", POST),
    ("/api/assets/state", GET),
    ("/api/duplicate-videos/state", GET),
    ("/api/duplicate-videos/scan", POST),
    ("/api/videos/capture", POST),
    ("/api/videos/subtitles/state", GET),
    ("/api/videos/subtitles/generate", POST),
    ("/api/videos/subtitles/delete", POST),
    ("/api/videos/gif", POST),
    ("/api/videos/clip/state", GET),
    ("/api/videos/clip", POST),
    ("/api/videos/asset/delete", POST),
    ("/api/merge-videos/state", GET),
    ("/api/merge-videos/job-state", GET),
    ("/api/merge-videos/merge", POST),
    ("/api/merge-videos/rename", POST),
    ("/api/merge-videos/delete", POST),
    ("/api/videos/playback-heartbeat", POST),
    ("/api/history/state", GET),
    ("/api/history/daily/state", GET),
    ("/api/history/daily/videos", GET),
    ("/api/multi-player/history/state", GET),
    ("/api/liked-videos/state", GET),
    ("/api/recycle-bin/state", GET),
    ("/api/playback-cache/state", GET),
    ("/api/playback-cache/retry", POST),
    ("/api/playback-cache/delete", POST),
    ("/api/playback-cache/cancel", POST),
    ("/api/tags/state", GET),
    ("/api/categories/state", GET),
    ("/api/categories/videos", GET),
    ("/api/tag-groups", POST),
    ("/api/tag-groups/update", POST),
    ("/api/tag-groups/delete", POST),
    ("/api/tag-groups/reorder", POST),
    ("/api/tag-groups/copy", POST),
    ("/api/tags", POST),
    ("/api/tags/update", POST),
    ("/api/tags/delete", POST),
    ("/api/tags/reorder", POST),
    ("/api/video-tags", POST),
    ("/api/video-tags/clear", POST),
    ("/api/subtitles/state", GET),
    ("/api/settings/state", GET_POST),
    ("/api/scan-jobs", GET),
    ("/api/model-manager/state", GET),
    ("/api/model-manager/download", POST),
    ("/api/model-manager/retry", POST),
    ("/api/model-manager/cancel", POST),
    ("/api/directories", GET),
    ("/api/pick-directory", POST),
    ("/thumbnails/", ANY),
    ("/", ANY),
]

PUBLIC = {"/healthz", "/api/login", "/api/register", "/api/logout", "/api/session", "/api/session/restore",
          "/login.html", "/register.html"}
UNSAFE = {"POST", "PUT", "PATCH", "DELETE"}
JSON = "application/json; charset=utf-8"
# Headers a route sets on every answer, its refusals included.
ROUTE_HEADERS = {
    "/login.html": {"Cache-Control": "no-store"},
    "/register.html": {"Cache-Control": "no-store"},
    "/api/videos/source": {"Referrer-Policy": "no-referrer"},
}


def json_error(status, text, method):
    body = ('{"error":"%s"}\n' % text).encode()
    return status, {"Content-Type": JSON, "Content-Length": str(len(body))}, b"" if method == "HEAD" else body


def expected(who, path, allowed, method):
    if who == "cross-site" and method in UNSAFE:
        return json_error(403, "拒绝跨站请求", method)
    if who == "anonymous" and path not in PUBLIC:
        return json_error(401, "请先登录", method)
    status, headers, body = json_error(405, "method not allowed", method)
    return status, {**headers, "Allow": ", ".join(allowed), **ROUTE_HEADERS.get(path, {})}, body


def answer(r):
    return r.status, {k: v for k, v in r.headers if k.lower() != "date"}, r.body


def test_every_route_refuses_the_methods_it_does_not_take(client, anon_client):
    client.require_session()
    senders = [
        ("signed-in", client, {}),
        ("anonymous", anon_client, {}),
        ("cross-site", client, {"Origin": "http://evil.example"}),
    ]
    for who, sender, headers in senders:
        for path, allowed in ROUTES:
            for method in METHODS:
                if method in allowed:
                    continue
                got = answer(sender.request(method, path, headers=headers))
                assert got == expected(who, path, allowed, method), (who, method, path)
