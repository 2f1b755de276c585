#!/usr/bin/env bash
# The relay's cost, against a direct loopback USB/IP import in the same run:
# round trips of 64-byte URB pairs (an OUT, then the IN that brings its data
# back), bulk 1 MiB pairs, over plain and TLS legs, and the dashboard's memory
# per open relay. Usage: bench/relay_probe.sh path/to/tavrix-usb WORKDIR
set -euo pipefail
bin=$1 work=$2
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$work/relay"
mkdir -p "$dir/bin" "$dir/state/usbipd/devices"
g++ -O2 -std=c++20 -o "$dir/usbip_wire" "$root/tests/doubles/usbip_wire.cpp" -pthread
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

# Eight boards of the laptop, behind one USB/IP server on the wire.
devices=()
for i in 1 2 3 4 5 6 7 8; do
  printf '"Description":"Board %s","InstanceId":"USB\\\\VID_2E8A&PID_000%s\\\\B%s"' "$i" "$i" "$i" \
    > "$dir/state/usbipd/devices/2-$i"
  devices+=("2-$i=2e8a:000$i")
done
"$dir/usbip_wire" serve --port 0 --ready-file "$dir/wire-port" "${devices[@]}" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$dir/wire-port" ]] && break; sleep 0.05; done
wire=$(cat "$dir/wire-port")

# What this container's usbip does for an attach through a relay: the
# measurement (RELAY_MODE=rtt) or an import that keeps URBs going (hold).
cat > "$dir/bin/usbip" <<STANDIN
#!/bin/sh
[ "\$1" = "--tcp-port" ] || exec "$root/tests/doubles/usbip" "\$@"
port=\$2; bus=\$7
mode=\$(cat "$dir/mode")
if [ "\$mode" = hold ]; then
  "$dir/usbip_wire" import --port "\$port" --busid "\$bus" >/dev/null
else
  "$dir/usbip_wire" rtt --port "\$port" --busid "\$bus" \$mode >> "$dir/results"
fi
STANDIN
chmod +x "$dir/bin/usbip"

rtt() {  # the direct import, on the same machine
  "$dir/usbip_wire" rtt --port "$wire" --busid 2-1 "$@"
}
field() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" <<<"$2"; }

run_legs() {  # $1: http or https
  local scheme=$1 port server agent pin=""
  port=$(free_port)
  XDG_STATE_HOME="$dir/xdg-$scheme" TAVRIX_USB_AGENT_TOKEN="$token" TAVRIX_FAKE_STATE_DIR="$dir/state" \
    PATH="$dir/bin:$root/tests/doubles:$PATH" "$bin" app --no-tab --execute --port "$port" > "$dir/app-$scheme.out" 2>&1 &
  server=$!
  pids+=("$server")
  for _ in $(seq 100); do grep -q 'Press ctrl-c' "$dir/app-$scheme.out" && break; sleep 0.05; done
  [[ $scheme == https ]] && pin=$(sed -n 's/.*key pin \(sha256\/\/\S*\).*/\1/p' "$dir/app-$scheme.out")
  TAVRIX_USB_AGENT_TOKEN="$token" TAVRIX_FAKE_STATE_DIR="$dir/state" PATH="$root/tests/doubles:$PATH" \
    "$bin" agent laptop --execute --source usbipd --interval 1 --usbip-server "127.0.0.1:$wire" \
    --server "$scheme://127.0.0.1:$port" ${pin:+--pin "$pin"} > "$dir/agent-$scheme.out" 2>&1 &
  agent=$!
  pids+=("$agent")
  for _ in $(seq 100); do grep -q 'carrying out the steps' "$dir/agent-$scheme.out" && break; sleep 0.1; done
  mount() { "$bin" mount "laptop:2e8a:000$1" this-container --port "$port" --wait >/dev/null 2>&1; }
  unmount() { "$bin" unmount "laptop:2e8a:000$1" --port "$port" --wait >/dev/null 2>&1; }

  : > "$dir/results"
  echo "--pairs 3000 --size 64" > "$dir/mode"; mount 1; unmount 1
  echo "--pairs 200 --size 1048576" > "$dir/mode"; mount 2; unmount 2
  small=$(sed -n 1p "$dir/results") bulk=$(sed -n 2p "$dir/results")
  direct_small=$(rtt --pairs 3000 --size 64) direct_bulk=$(rtt --pairs 200 --size 1048576)
  echo "$scheme legs: 64-byte URB round trip p50 $(field p50_us "$small") us, p99 $(field p99_us "$small") us;" \
    "direct p50 $(field p50_us "$direct_small") us, p99 $(field p99_us "$direct_small") us" \
    "(target: p50 <= direct + 300 us, p99 <= direct + 1000 us)"
  echo "$scheme legs: bulk 1 MiB pairs $(( $(field bytes_per_s "$bulk") / 1000000 )) MB/s;" \
    "direct $(( $(field bytes_per_s "$direct_bulk") / 1000000 )) MB/s (target over plain legs >= 200 MB/s)"

  if [[ $scheme == http ]]; then
    local before after
    before=$(awk '/VmRSS/ {print $2}' "/proc/$server/status")
    echo hold > "$dir/mode"
    for i in 3 4 5 6 7 8; do mount "$i"; done
    sleep 2
    after=$(awk '/VmRSS/ {print $2}' "/proc/$server/status")
    echo "dashboard memory: $(( (after - before) / 6 )) KiB per open relay with URBs flowing (target <= 2560 KiB)"
  fi
  kill "$agent" "$server" 2>/dev/null || true
  wait "$agent" "$server" 2>/dev/null || true
}

run_legs http
run_legs https
if command -v ssh >/dev/null && ssh -o BatchMode=yes -o ConnectTimeout=2 localhost true 2>/dev/null; then
  echo "ssh -L: not measured here yet (compare by hand: ssh -L P:127.0.0.1:$wire localhost)"
else
  echo "ssh -L: skipped, no ssh login to this machine"
fi
