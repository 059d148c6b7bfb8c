"""Unsafe methods sent from another site answer 403, whatever cookie comes
with them; the server's own pages, the central service's relayed pages and
clients that name no origin (command-line tools) keep working."""

import pytest

from conftest import Client, free_port


def cases(server, center):
    own = f"http://127.0.0.1:{server.port}"
    return [
        # (extra headers, status expected for a state-changing request)
        ({}, 200),
        ({"Origin": own}, 200),
        ({"Origin": own, "Sec-Fetch-Site": "same-origin"}, 200),
        ({"Origin": center.base}, 200),
        ({"Origin": "http://evil.example"}, 403),
        ({"Origin": f"http://127.0.0.1:{free_port()}"}, 403),  # another port of the same host
        ({"Origin": "null"}, 403),
        ({"Sec-Fetch-Site": "cross-site"}, 403),
    ]


def test_writes_from_another_site_answer_403(server, center):
    user = Client(server).login()
    for headers, want in cases(server, center):
        # A public route and a signed-in one.
        login = server.request("POST", "/api/login", body={"username": user.username, "password": user.password},
                               headers=headers)
        assert login.status == want, (headers, login.body)
        tagged = user.post("/api/tags", {"name": "t" + str(len(str(headers)))}, headers=headers)
        assert (tagged.status == 403) == (want == 403), (headers, tagged.body)
        if want == 403:
            assert login.json() == {"error": "拒绝跨站请求"}


def test_reads_from_another_site_are_not_refused(client):
    r = client.get("/api/info", headers={"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"})
    assert r.status == 200
