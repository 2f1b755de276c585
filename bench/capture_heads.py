#!/usr/bin/env python3
"""Memory of the dashboard on PORT (process SERVER_PID) while uploads it
cannot read now are refused at their heads.

Sets the scene as the agents of laptop and laptop-wsl2 would: five boards on
the laptop, attached to its WSL2, and a sniff of each taken to its usb_sniff
step. Four agents start uploading the largest capture (16 MiB) and send the
first MiB of each, which fills what the dashboard reads at once. Then 50 more
connections each send the head of a 16 MiB upload for the fifth sniff and
push up to a MiB of its body. The four uploads are finished last.

Prints one line: how many of the 50 were answered 503 with Retry-After, the
server's resident memory in KiB before the 50 and while they are open, and
how many of the four uploads were stored. Loopback only."""
import http.client
import json
import select
import socket
import sys
import time

port, token, server = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
auth = {"Authorization": f"Bearer {token}"}
LARGEST = 16 * 1024 * 1024
MIB = 1024 * 1024


def rss_kib():
    with open(f"/proc/{server}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def call(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path, body is not None and json.dumps(body) or None,
                 {"Content-Type": "application/json", **auth})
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


def board(pid):
    return {"vid": 0x2E8A, "pid": pid, "name": "RP2 Boot", "serial": f"E660C0D1C7332A{pid:02X}",
            "class": "USB device", "bus_id": f"2-{pid}", "mounted_on": "laptop-wsl2"}


def head(step_id):
    return (f"POST /agents/capture?host_id=laptop-wsl2&step_id={step_id} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Authorization: Bearer {token}\r\nContent-Type: application/vnd.tcpdump.pcap\r\n"
            f"Content-Length: {LARGEST}\r\n\r\n").encode()


def read_answer(sock, timeout=30):
    data = b""
    end = time.monotonic() + timeout
    while b"\r\n\r\n" not in data and time.monotonic() < end:
        ready, _, _ = select.select([sock], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


pids = [3, 4, 5, 6, 7]
call("POST", "/agents/report", {"host_id": "laptop", "interval_ms": 60000, "devices": [board(p) for p in pids]})
call("POST", "/agents/report", {"host_id": "laptop-wsl2", "interval_ms": 60000, "executes": True, "devices": []})
sniffs = []
for pid in pids:
    call("POST", "/sniff", {"device_id": f"laptop:2e8a:{pid:04x}", "seconds": 60})
    done(take())
    sniffs.append(take())

capture = bytes([0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0]) + bytes(8) + bytes([0, 0, 4, 0, 220, 0, 0, 0])
capture += bytes(LARGEST - len(capture))
uploads = []
for sniff in sniffs[:4]:
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(head(sniff["id"]) + capture[:MIB])
    uploads.append(sock)
time.sleep(0.5)
before = rss_kib()

refused = []
for _ in range(50):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(head(sniffs[4]["id"]))
    sock.setblocking(False)
    try:
        sock.send(capture[:MIB])  # as much as the socket takes now
    except (BlockingIOError, ConnectionError):
        pass
    sock.setblocking(True)
    refused.append(sock)
answered = 0
for sock in refused:
    answer = read_answer(sock)
    if answer.startswith(b"HTTP/1.1 503 ") and b"\r\nRetry-After: 5\r\n" in answer:
        answered += 1
during = rss_kib()
for sock in refused:
    sock.close()

stored = 0
for sock in uploads:
    sock.sendall(capture[MIB:])
    if read_answer(sock).startswith(b"HTTP/1.1 200 "):
        stored += 1
    sock.close()
for sniff in sniffs:
    done(sniff)
print(answered, before, during, stored)
