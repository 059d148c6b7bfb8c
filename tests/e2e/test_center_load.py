"""selvane-center under a burst of wrong-password sign-ins: password hashing
is bounded, so the process stays small and real users still get in; past
the bound a caller waits its turn briefly, then gets a clear 503."""

import threading
import uuid
from pathlib import Path

import pytest

from conftest import Center, bin_dir

MEMORY_CEILING_KB = 400 * 1024  # a few hundred MB; unbounded hashing took gigabytes


def status_kb(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {key} in /proc/{pid}/status")


@pytest.fixture
def own_center(tmp_path):
    """A fresh selvane-center per test, so its peak memory is this test's own."""
    if not (bin_dir() / "selvane-center").exists():
        pytest.fail(f"no selvane-center binary in {bin_dir()} (set SELVANE_BIN_DIR)")
    started = []

    def start(*args):
        root = tmp_path / f"center-{len(started)}"
        root.mkdir()
        c = Center(root / "data", args)
        started.append(c)
        return c

    yield start
    for c in started:
        c.stop()


def register(center, password="right-pass"):
    name = "u" + uuid.uuid4().hex[:10]
    r = center.request("POST", "/api/center/register",
                       body={"username": name, "password": password, "passwordConfirm": password})
    assert r.status == 200, r.body
    return name


def burst(center, logins):
    """Sends every (username, password) at once, each on its own connection;
    returns the responses in the same order (an exception where one failed)."""
    gate = threading.Barrier(len(logins))
    out = [None] * len(logins)

    def one(i, name, password):
        gate.wait()
        try:
            out[i] = center.request("POST", "/api/server/login",
                                    body={"username": name, "password": password}, timeout=120)
        except Exception as e:  # noqa: BLE001 - reported by the caller
            out[i] = e

    threads = [threading.Thread(target=one, args=(i, n, p)) for i, (n, p) in enumerate(logins)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def test_wrong_password_burst_keeps_memory_bounded_and_lets_a_real_user_in(own_center):
    # A long wait: this test is about memory and the real user, not the 503.
    center = own_center("-hash-wait-ms", "60000")
    name = register(center)
    logins = [(name, "wrong-pass")] * 100
    logins.insert(50, (name, "right-pass"))
    answers = burst(center, logins)

    right = answers[50]
    assert not isinstance(right, Exception), right
    assert right.status == 200, right.body
    assert right.json()["sessionToken"]
    wrong = [a for i, a in enumerate(answers) if i != 50]
    failures = [a for a in wrong if isinstance(a, Exception)]
    assert not failures, failures[:3]
    assert sorted({a.status for a in wrong}) == [401]
    assert wrong[0].json() == {"error": "账号或密码错误"}

    peak = status_kb(center.proc.pid, "VmHWM")
    assert peak < MEMORY_CEILING_KB, f"peak RSS {peak} kB"
    # Still serving after the burst.
    assert center.request("GET", "/api/version/latest").status == 200


def test_hashing_past_the_bound_answers_503_and_keeps_serving(own_center):
    center = own_center("-hash-slots", "1", "-hash-wait-ms", "1")
    name = register(center)
    answers = burst(center, [(name, "wrong-pass")] * 30)
    failures = [a for a in answers if isinstance(a, Exception)]
    assert not failures, failures[:3]
    statuses = [a.status for a in answers]
    assert set(statuses) <= {401, 503}, statuses
    assert 503 in statuses and 401 in statuses, statuses
    busy = next(a for a in answers if a.status == 503)
    assert busy.json() == {"error": "登录请求过多，请稍后重试"}
    assert busy.header("Retry-After") == "1"
    # The bound is for hashing at once, not a lock-out: a lone sign-in passes.
    r = center.request("POST", "/api/server/login", body={"username": name, "password": "right-pass"})
    assert r.status == 200, r.body


def test_wrong_password_burst_for_one_account_does_not_starve_another(own_center):
    # One hash at a time: in arrival order the other account's logins would
    # wait behind the whole burst (some 15 s of hashing) and answer 503.
    center = own_center("-hash-slots", "1", "-hash-wait-ms", "10000")
    victim = register(center)
    other = register(center, password="other-pass")
    logins = [(victim, "wrong-pass")] * 300 + [(other, "other-pass")] * 3
    answers = burst(center, logins)
    others = answers[300:]
    failures = [a for a in others if isinstance(a, Exception)]
    assert not failures, failures
    assert [a.status for a in others] == [200, 200, 200], [a.body for a in others]
    assert {a.status for a in answers[:300] if not isinstance(a, Exception)} <= {401, 503}
