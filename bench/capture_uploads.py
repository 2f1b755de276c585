#!/usr/bin/env python3
"""Uploads 16 MiB captures to the dashboard on PORT for SECONDS, as the agent
of laptop-wsl2 would after a sniff of laptop:2e8a:0003 (mounted there).

Sets the scene first: the laptop's report (the board, attached to its WSL2)
and the WSL2 agent's report (it carries out work); then, until SECONDS pass,
one sniff after the other: POST /sniff, the load step taken and reported
done, the sniff step taken, its capture uploaded (a step takes one) and the
step reported done. Prints the number of uploads and the median and maximum
time of one upload, in milliseconds. Loopback only."""
import http.client
import json
import statistics
import sys
import time

port, token, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
auth = {"Authorization": f"Bearer {token}"}


def call(method, path, body=None, headers=None, raw=False):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    data = body if raw else (body is not None and json.dumps(body)) or None
    conn.request(method, path, data, {"Content-Type": "application/json", **auth, **(headers or {})})
    reply = conn.getresponse()
    text = reply.read()
    conn.close()
    if reply.status != 200:
        sys.exit(f"{method} {path} answered {reply.status}: {text[:200]!r}")
    return json.loads(text)


def take():
    for _ in range(200):
        steps = call("GET", "/agents/work?host_id=laptop-wsl2&wait=0")["steps"]
        if steps:
            return steps[0]
        time.sleep(0.01)
    sys.exit("no step handed out")


def done(step):
    call("POST", "/agents/outcome", {"host_id": "laptop-wsl2", "step_id": step["id"], "status": "done",
                                     "exit_status": 0, "output": ""})


call("POST", "/agents/report", {"host_id": "laptop", "interval_ms": 60000, "devices": [
    {"vid": 0x2E8A, "pid": 3, "name": "RP2 Boot", "serial": "E660C0D1C7332A28", "class": "USB device",
     "bus_id": "2-4", "mounted_on": "laptop-wsl2"}]})
call("POST", "/agents/report", {"host_id": "laptop-wsl2", "interval_ms": 60000, "executes": True, "devices": []})
# A pcap file header (USB Linux mmapped), then filler up to 16 MiB.
header = bytes([0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0]) + bytes(8) + bytes([0, 0, 4, 0, 220, 0, 0, 0])
capture = header + bytes(16 * 1024 * 1024 - len(header))
took = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    call("POST", "/sniff", {"device_id": "laptop:2e8a:0003", "seconds": 60})
    done(take())
    sniff = take()
    path = f"/agents/capture?host_id=laptop-wsl2&step_id={sniff['id']}"
    start = time.monotonic()
    call("POST", path, capture, {"Content-Type": "application/vnd.tcpdump.pcap"}, raw=True)
    took.append((time.monotonic() - start) * 1000)
    done(sniff)
print(len(took), f"{statistics.median(took):.1f}", f"{max(took):.1f}")
