#!/usr/bin/env bash
# How long an agent's report waits for its answer while this container's own
# children start: scans (a stand-in lsusb) and the steps of --execute (lsusb,
# usbreset). The same reports against the same server first alone, then with
# the children starting, in one run.
#   bench/report_latency.sh [BUILD_DIR]   (default: build, the default RelWithDebInfo build)
# BENCH_BIN names a binary built before instead, for a figure before a change.
set -euo pipefail
cd "$(dirname "$0")/.."

dir="${1:-build}"
if [[ -n "${BENCH_BIN:-}" ]]; then
  bin="$BENCH_BIN"
else
  [[ -f "$dir/build.ninja" ]] || cmake -S . -B "$dir" -G Ninja >/dev/null
  cmake --build "$dir" -j"${BENCH_JOBS:-2}" --target tavrix-usb >/dev/null
  bin="$PWD/$dir/tavrix-usb"
fi
seconds=${REPORT_SECONDS:-20}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/fake"
gcc -O2 -o "$work/bin/lsusb" bench/fake_lsusb.c
gcc -O2 -o "$work/agent_reports" bench/agent_reports.c

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
token=$(python3 -c 'import secrets; print(secrets.token_hex(24))')
# The compiled lsusb first on PATH, then the stand-ins of usbreset and sudo.
XDG_STATE_HOME="$work/state" TAVRIX_FAKE_STATE_DIR="$work/fake" TAVRIX_USB_AGENT_TOKEN="$token" \
  PATH="$work/bin:$PWD/tests/doubles:$PATH" "$bin" app --no-tab --execute --port "$port" >/dev/null &
server=$!
pids+=("$server")
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.05; done
device="this-container:2e8a:0003"

# One report every 10 ms, the five agents in turn.
read -r q50 q99 qworst qcount < <("$work/agent_reports" "$port" "$token" paced "$seconds" 10)

# Scans back to back on two connections; a step every 20 ms.
wrk -t1 -c2 -d$((seconds + 2))s "http://127.0.0.1:$port/state" > "$work/scans" &
scans=$!
python3 bench/step_posts.py "$port" "$device" $((seconds + 2)) 20 > "$work/steps" &
steps=$!
pids+=("$scans" "$steps")
sleep 0.5
read -r b50 b99 bworst bcount < <("$work/agent_reports" "$port" "$token" paced "$seconds" 10)
wait "$scans" "$steps"
carried=$(curl -s "http://127.0.0.1:$port/state" | python3 -c 'import json,sys; print(sum(1 for a in json.load(sys.stdin)["actions"] if a.get("outcome") == "done"))')
calls=$(wc -l < "$work/fake/calls" 2>/dev/null || echo 0)
echo "report answers alone ($qcount):            median $q50 ms   p99 $q99 ms   max $qworst ms"
echo "report answers, children starting ($bcount): median $b50 ms   p99 $b99 ms (target <= 1 ms)   max $bworst ms"
echo "meanwhile: $(awk '/Requests\/sec/ {printf "%.0f", $2}' "$work/scans") GET /state/s (each a scan or its share),"\
     "$(cut -d' ' -f1 "$work/steps") steps taken ($(cut -d' ' -f2 "$work/steps") refused as busy), usbreset ran $calls times,"\
     "$carried of the last 20 done"
echo "p99 with children / alone: $(python3 -c "print(f'{$b99/$q99:.2f}')")"
curl -s -X POST "http://127.0.0.1:$port/shutdown" >/dev/null || true
wait "$server" 2>/dev/null || true
