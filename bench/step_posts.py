"""Keeps this container's steps running on a dashboard started with --execute:
POST /test and /reset of one of its own devices in turn, one every PERIOD_MS
on a keep-alive connection, for SECONDS. Each is answered at once ("queued")
and carried out with children of the dashboard (lsusb, usbreset), or refused
with 409 while the device's previous step is still going. Prints the number
of posts taken and of posts refused.

    step_posts.py PORT DEVICE_ID SECONDS PERIOD_MS
"""
import http.client
import json
import sys
import time

port, device, seconds, period = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), float(sys.argv[4]) / 1000
conn = http.client.HTTPConnection("127.0.0.1", port)
body = json.dumps({"device_id": device})
posts = refused = 0
end = time.monotonic() + seconds
next_post = time.monotonic()
while time.monotonic() < end:
    conn.request("POST", "/test" if posts % 2 == 0 else "/reset", body, {"Content-Type": "application/json"})
    answer = conn.getresponse()
    answer.read()
    if answer.status == 409:
        refused += 1
    elif answer.status != 200:
        sys.exit(f"answered {answer.status}")
    posts += 1
    next_post += period
    time.sleep(max(0.0, next_post - time.monotonic()))
print(posts - refused, refused)
