#!/usr/bin/env python3
"""TLS figures of one server, each round timed alone; prints "p50 p99 worst" in ms.

  tls_probe.py handshake PORT COUNT      a new connection, a TLS handshake and GET /health each
  tls_probe.py reports PORT COUNT TOKEN tls|plain
                                         COUNT agent reports over one keep-alive connection
"""
import http.client
import json
import socket
import ssl
import sys
import time


def figures(times):
    times = sorted(t * 1000 for t in times)
    pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
    return f"{pick(0.5):.2f} {pick(0.99):.2f} {times[-1]:.2f}"


def context():
    ctx = ssl.create_default_context()
    # The server's own certificate: what is measured here is the cost, not the trust.
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def handshakes(port, count):
    ctx = context()
    request = f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    times = []
    for _ in range(count):
        started = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port)) as raw:
            with ctx.wrap_socket(raw) as tls:
                tls.sendall(request)
                while tls.recv(65536):
                    pass
        times.append(time.perf_counter() - started)
    return times


def reports(port, count, token, protocol):
    if protocol == "tls":
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=context())
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port)
    body = json.dumps({"host_id": "laptop", "interval_ms": 5000, "executes": False, "devices": [
        {"vid": 0x2E8A, "pid": 3, "name": "RP2 Boot", "serial": "E660C0D1C7332A28", "class": "USB device",
         "bus_id": "2-4", "mounted_on": None}]})
    headers = {"Content-Type": "application/json", "Authorization": f"Bearer {token}"}
    times = []
    for _ in range(count):
        started = time.perf_counter()
        conn.request("POST", "/agents/report", body, headers)
        reply = conn.getresponse()
        reply.read()
        if reply.status != 200:
            sys.exit(f"a report was answered {reply.status}")
        times.append(time.perf_counter() - started)
    return times


if sys.argv[1] == "handshake":
    print(figures(handshakes(int(sys.argv[2]), int(sys.argv[3]))))
else:
    print(figures(reports(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])))
