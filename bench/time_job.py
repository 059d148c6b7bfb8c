"""Times one server job from its start request until its state says it is
done, polling from this one process (a process started for every poll would
take CPU from the job being timed).

    time_job.py BASE COOKIE START_PATH START_JSON STATE_PATH FIELD DONE

FIELD is a dotted path into the state reply ("job.status"), DONE the values
that end the wait, comma-separated as JSON ("completed,failed", "true").
Prints the seconds it took.
"""
import json
import sys
import time
import urllib.request

base, cookie, start_path, start_body, state_path, field, done = sys.argv[1:8]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def call(path, body=None):
    req = urllib.request.Request(base + path, data=None if body is None else body.encode(),
                                 headers={"Cookie": cookie, "Content-Type": "application/json"})
    with opener.open(req, timeout=60) as r:
        return json.load(r)


def finished(reply):
    value = reply
    for key in field.split("."):
        value = value[key]
    return json.dumps(value).strip('"') in done.split(",")


t0 = time.monotonic()
call(start_path, start_body)
deadline = t0 + 1200
while not finished(call(state_path)) and time.monotonic() < deadline:
    time.sleep(0.05)
print(f"{time.monotonic() - t0:.2f}")
