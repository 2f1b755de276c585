#!/usr/bin/env python3
"""Mounts and unmounts one device ROUNDS times through the dashboard on PORT.

Each round: POST /mount of laptop:2e8a:0003 to laptop-wsl2, then GET /state
every 5 ms until the newest action is that mount and its outcome "done"; then
the unmount the same way, and a wait until the device can be mounted again.
STARTS is the file a wrapper around usbipd.exe appends "NANOSECONDS ARGS" to
as it starts (the wall clock, as time.time_ns() reads it).

Prints, in milliseconds from the POST being sent: the median, 99th percentile
and maximum to the start of the agent's `bind` (dispatch), the same to the
outcome "done" seen in GET /state, and the number of rounds."""
import http.client
import json
import sys
import time

DEVICE = "laptop:2e8a:0003"
port, starts, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
conn = http.client.HTTPConnection("127.0.0.1", port)


def call(method, path, body=None):
    conn.request(method, path, body and json.dumps(body), {"Content-Type": "application/json"})
    reply = conn.getresponse()
    text = reply.read()
    if reply.status != 200:
        sys.exit(f"{method} {path} answered {reply.status}: {text[:200]!r}")
    return json.loads(text)


def poll(ready, what):
    # A hang guard, far above the second or two a round takes.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        state = call("GET", "/state")
        if ready(state):
            return time.time_ns()
        time.sleep(0.005)
    sys.exit(f"no {what} within 60 s")


def finished(op):
    def check(state):
        newest = state["actions"][0] if state["actions"] else {}
        if newest.get("op") != op or newest.get("device_id") != DEVICE:
            return False
        if newest.get("outcome") == "failed":
            sys.exit(f"the {op} failed: {json.dumps(newest)}")
        return newest.get("outcome") == "done"
    return check


def mountable(state):
    return any(d["id"] == DEVICE and d["mounted_on"] is None and d["capabilities"]["mount"]
               for d in state["devices"])


def first_bind_after(sent):
    with open(starts) as f:
        for line in f:
            stamp, _, args = line.partition(" ")
            if args.startswith("bind ") and int(stamp) >= sent:
                return int(stamp)
    sys.exit("no bind started after the POST")


def percentiles(values):
    values = sorted(values)
    return f"{values[len(values) // 2]:.1f} {values[len(values) * 99 // 100]:.1f} {values[-1]:.1f}"


dispatch, done = [], []
for _ in range(rounds):
    poll(mountable, "mountable device")
    sent = time.time_ns()
    call("POST", "/mount", {"device_id": DEVICE, "target_id": "laptop-wsl2"})
    finished_at = poll(finished("mount"), "mount outcome")
    dispatch.append((first_bind_after(sent) - sent) / 1e6)
    done.append((finished_at - sent) / 1e6)
    call("POST", "/unmount", {"device_id": DEVICE})
    poll(finished("unmount"), "unmount outcome")
print(percentiles(dispatch), percentiles(done), rounds)
