#!/usr/bin/env bash
# Speed and memory figures of the dashboard server, each against a baseline
# measured in the same run. Run by hand: ./bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/bootstrap.sh
for pkg in wrk nginx-light python3 gcc curl hyperfine; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    sudo_cmd=""; [[ $(id -u) -ne 0 ]] && sudo_cmd=sudo
    $sudo_cmd apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends \
      wrk nginx-light python3 gcc curl hyperfine >/dev/null
    break
  fi
done
./scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DTAVRIX_TESTS=OFF
bin="$PWD/build-bench/tavrix-usb"
# The page and the start are measured as the package ships them: the default
# build type (RelWithDebInfo) with Debian's hardened flags (TAVRIX_DEBIAN_FLAGS).
./scripts/build.sh build-bench-package -DTAVRIX_TESTS=OFF
package_bin="$PWD/build-bench-package/tavrix-usb"

work=$(mktemp -d)
export XDG_STATE_HOME="$work/state"  # routes the runs make stay out of the home folder
chmod 755 "$work"  # nginx workers run as another user and must read the page
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin"
gcc -O2 -o "$work/bin/lsusb" bench/fake_lsusb.c
gcc -O2 -o "$work/spawn_baseline" bench/spawn_baseline.c
gcc -O2 -o "$work/page_probe" bench/page_probe.c
gcc -O2 -o "$work/agent_reports" bench/agent_reports.c
gcc -O2 -o "$work/connection_flood" bench/connection_flood.c
gcc -O2 -o "$work/full_address" bench/full_address.c

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do curl -sf "http://127.0.0.1:$1/$2" >/dev/null && return 0; sleep 0.05; done; return 1; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
wrk_rate() { wrk "$@" | awk '/Requests\/sec/ {printf "%.0f", $2}'; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
# Starts a server with the compiled lsusb stand-in first on PATH; sets $port and $server.
start_server() {
  port=$(free_port)
  PATH="$work/bin:$PATH" "$bin" app --no-tab --port "$port" "$@" >/dev/null &
  server=$!
  pids+=("$server")
  wait_port "$port" favicon.svg
}
stop_server() { curl -s -X POST "http://127.0.0.1:$port/shutdown" >/dev/null || true; wait "$server" 2>/dev/null || true; }

echo "== GET /state, one keep-alive connection, vs the spawn floor (a C loop spawning the same stand-in)"
start_server
# Interleaved rounds, medians: this machine's spawn rate drifts by 10 % or more.
floors=() states=()
for _ in 1 2 3; do
  floors+=("$("$work/spawn_baseline" "$work/bin/lsusb" 1500)")
  states+=("$(wrk_rate -t1 -c1 -d3s "http://127.0.0.1:$port/state")")
done
floor=$(median "${floors[@]}")
state_rate=$(median "${states[@]}")
echo "spawn floor: $floor/s   /state: $state_rate/s   ratio: $(ratio "$state_rate" "$floor") (target >= 0.90)"

echo "== GET /state from 50 keep-alive clients, GET / on one more connection meanwhile"
wrk -t1 -c50 -d5s "http://127.0.0.1:$port/state" > "$work/state50" &
wrk_state=$!
sleep 0.5
# One GET / every 5 ms: a probe of the page's latency, not a second load.
read -r p50 p99 worst < <("$work/page_probe" "$port" 600 5000)
wait "$wrk_state"
state50=$(awk '/Requests\/sec/ {printf "%.0f", $2}' "$work/state50")
non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/state50")
floor_now=$("$work/spawn_baseline" "$work/bin/lsusb" 1500)
echo "50 clients: $state50/s   spawn floor: $floor_now/s   ratio: $(ratio "$state50" "$floor_now") (target >= 10)"
echo "non-2xx answers: ${non2xx:-0} (target 0)"
echo "GET / meanwhile: median $p50 ms   p99 $p99 ms (target <= 5 ms)   max $worst ms"
stop_server

echo "== GET / with wrk -t2 -c50 vs nginx (1 worker, sendfile on) serving the same bytes, stored and in gzip"
# The program as the package builds it, not the Release build above.
bench/page_vs_nginx.sh "$package_bin" "$work"

echo "== tavrix-usb --version vs a C++ program that links fmt alone and prints one line, both built as the package is"
bench/start_vs_floor.sh "$package_bin" "$work"

echo "== TLS: a handshake with GET /health, vs nginx (1 worker) with the same key; a report over TLS vs plain HTTP"
token=$(openssl rand -hex 24)
TAVRIX_USB_AGENT_TOKEN="$token" start_server
tls_dir="$XDG_STATE_HOME/tavrix-usb/tls"
tls_nginx_port=$(free_port)
cp "$tls_dir/cert.pem" "$tls_dir/key.pem" "$work/"
chmod 644 "$work/key.pem"  # read by nginx's master as this user; the copy is the bench's own
cat > "$work/nginx-tls.conf" <<CONF
worker_processes 1;
pid $work/nginx-tls.pid;
error_log $work/nginx-tls-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$tls_nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location /health { return 200 '{"ok":true}'; }
  }
}
CONF
nginx -c "$work/nginx-tls.conf" -p "$work"
sleep 0.3
read -r n50 n99 nworst < <(python3 bench/tls_probe.py handshake "$tls_nginx_port" 500)
read -r h50 h99 hworst < <(python3 bench/tls_probe.py handshake "$port" 500)
kill "$(cat "$work/nginx-tls.pid")" 2>/dev/null || true
echo "handshake + GET /health: tavrix-usb median $h50 ms   p99 $h99 ms   max $hworst ms"
echo "                         nginx      median $n50 ms   p99 $n99 ms   max $nworst ms   ratio of medians $(ratio "$h50" "$n50") (target <= 1.5)"
read -r r50 r99 rworst < <(python3 bench/tls_probe.py reports "$port" 2000 "$token" tls)
read -r q50 q99 qworst < <(python3 bench/tls_probe.py reports "$port" 2000 "$token" plain)
echo "a report over one TLS connection: median $r50 ms   p99 $r99 ms   max $rworst ms"
echo "the same over plain HTTP:         median $q50 ms   p99 $q99 ms   max $qworst ms   ratio of medians $(ratio "$r50" "$q50") (target <= 1.5)"
stop_server

echo "== Memory of app --demo"
start_server --demo
sleep 0.5
echo "idle RSS: $(rss_kib "$server") KiB (target <= 8192 KiB)"
python3 bench/console_posts.py "$port" 3000 4096
after_3k=$(rss_kib "$server")
python3 bench/console_posts.py "$port" 20000 4096
after_23k=$(rss_kib "$server")
echo "RSS after 3,000 console posts: $after_3k KiB   after 23,000: $after_23k KiB   growth: $((after_23k - after_3k)) KiB (target: none)"
stop_server

echo "== list --demo vs the floor: the two process starts it cannot avoid (the stand-in lsusb, tavrix-usb --version)"
# Mean of one hyperfine run of a command, in ms (no shell in between).
mean_ms() {
  PATH="$work/bin:$PATH" hyperfine -N --warmup 30 --runs 400 --export-json "$work/h.json" "$@" >/dev/null
  python3 -c "import json; print(json.load(open('$work/h.json'))['results'][0]['mean'] * 1000)"
}
list_ratios=()
for round in 1 2 3; do
  lsusb_ms=$(mean_ms "$work/bin/lsusb")
  version_ms=$(mean_ms "$bin --version")
  list_ms=$(mean_ms "$bin list --demo")
  r=$(python3 -c "print(f'{$list_ms / ($lsusb_ms + $version_ms):.2f}')")
  list_ratios+=("$r")
  printf 'round %s: lsusb %.2f ms   --version %.2f ms   list --demo %.2f ms   ratio %s\n' \
    "$round" "$lsusb_ms" "$version_ms" "$list_ms" "$r"
done
echo "median ratio: $(median "${list_ratios[@]}") (target <= 1.20)"

echo "== Five agents reporting every second while 50 clients poll GET /state"
token=$(python3 -c 'import secrets; print(secrets.token_hex(24))')
TAVRIX_USB_AGENT_TOKEN="$token" start_server
wrk -t1 -c50 -d26s "http://127.0.0.1:$port/state" > "$work/agents_state" &
wrk_state=$!
sleep 0.5
# The laptop's agent changes its devices every second, so the snapshot that
# the 50 clients poll is rebuilt every second too.
# 24 s: 120 reports, so their p99 is not simply the worst one.
"$work/agent_reports" "$port" "$token" steady 24 > "$work/agents_steady" &
agents=$!
read -r p50 p99 worst < <("$work/page_probe" "$port" 4000 5000)
wait "$agents"
wait "$wrk_state"
read -r r50 r99 rworst rcount < "$work/agents_steady"
state50=$(awk '/Requests\/sec/ {printf "%.0f", $2}' "$work/agents_state")
non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/agents_state")
echo "GET / meanwhile: median $p50 ms   p99 $p99 ms (target <= 5 ms)   max $worst ms"
echo "report answers ($rcount): median $r50 ms   p99 $r99 ms (target <= 1 ms)   max $rworst ms"
echo "GET /state meanwhile: $state50/s   non-2xx answers: ${non2xx:-0} (target 0)"
stop_server

echo "== Memory over 10,000 reports of changing size, a GET /state after every tenth"
TAVRIX_USB_AGENT_TOKEN="$token" start_server
"$work/agent_reports" "$port" "$token" flood 1000
after_1k=$(rss_kib "$server")
"$work/agent_reports" "$port" "$token" flood 10000
after_11k=$(rss_kib "$server")
echo "RSS after 1,000 reports: $after_1k KiB   after 11,000: $after_11k KiB   growth: $((after_11k - after_1k)) KiB (target: none)"
stop_server

echo "== Agents' reports while other addresses open as many connections as they can, 1 KiB of a head on each"
# One address: the cap holds it to its share, and a report is answered meanwhile.
# 32 addresses: a flood the cap cannot hold, for what memory comes back after it.
for addresses in 1 32; do
  TAVRIX_USB_AGENT_TOKEN="$token" start_server
  read -r held ended before during after r50 r99 rworst rcount \
    < <("$work/connection_flood" "$port" "$token" "$server" "$addresses" 10)
  echo "$addresses address(es): $held connections held, $ended ended by the server and opened again"
  echo "  report answers ($rcount, from connecting): median $r50 ms   p99 $r99 ms   max $rworst ms (target <= 1000 ms)"
  echo "  RSS before: $before KiB   during: $during KiB   3 s after the last closed: $after KiB"
  stop_server
done

echo "== Fresh GET /health from an address that holds 500 idle keep-alive and 200 slowly-sending connections"
start_server
# The same requests first from an address with nothing else open.
read -r a50 a99 aworst acount < <("$work/full_address" "$port" 0 0 200)
read -r c50 c99 cworst ccount < <("$work/full_address" "$port" 500 200 200)
echo "alone: median $a50 ms   p99 $a99 ms   max $aworst ms   ($acount of 200 answered)"
echo "beside them: median $c50 ms (target <= 250 ms)   p99 $c99 ms   max $cworst ms   ($ccount of 200 answered, target 200)"
echo "median beside / alone: $(ratio "$c50" "$a50")"
stop_server

echo "== 50 capture heads refused while four 16 MiB uploads fill what the dashboard reads at once"
TAVRIX_USB_AGENT_TOKEN="$token" start_server
read -r refused rss_before rss_during stored < <(python3 bench/capture_heads.py "$port" "$token" "$server")
echo "answered 503 with Retry-After at the head: $refused of 50 (target 50)   uploads stored after: $stored of 4"
echo "RSS before the 50: $rss_before KiB   while they are open: $rss_during KiB   growth: $((rss_during - rss_before)) KiB (target < 32768 KiB)"
stop_server

echo "== GET / while an agent uploads 16 MiB captures one after the other"
TAVRIX_USB_AGENT_TOKEN="$token" start_server
# One GET / every 5 ms: first alone, then while the uploads run.
read -r b50 b99 bworst < <("$work/page_probe" "$port" 600 5000)
python3 bench/capture_uploads.py "$port" "$token" 6 > "$work/uploads" &
uploads=$!
sleep 0.3
read -r p50 p99 worst < <("$work/page_probe" "$port" 800 5000)
wait "$uploads"
read -r ucount u50 uworst < "$work/uploads"
echo "GET / alone: median $b50 ms   p99 $b99 ms   max $bworst ms"
echo "GET / during $ucount uploads of 16 MiB (median $u50 ms, max $uworst ms each): median $p50 ms   p99 $p99 ms (target <= 5 ms)   max $worst ms"
echo "p99 during / alone: $(ratio "$p99" "$b99")"
stop_server

echo "== Mounts carried out by the laptop's agent while five agents report every second and 50 clients poll GET /state"
# Real agents for laptop (usbipd.exe) and laptop-wsl2 (usbip, which an unmount
# runs there), on the stateful stand-ins; agent_reports sends the other three
# hosts' reports. A wrapper first on PATH stamps every start of usbipd.exe.
mount_dir="$work/mount"
mkdir -p "$mount_dir/bin" "$mount_dir/usbipd/devices"
printf '%s' '"Description":"RP2 Boot","InstanceId":"USB\\VID_2E8A&PID_0003\\E660C0D1C7332A28"' \
  > "$mount_dir/usbipd/devices/2-4"
: > "$mount_dir/empty-listing"
cat > "$mount_dir/bin/usbipd.exe" <<WRAPPER
#!/bin/sh
echo "\$(date +%s%N) \$*" >> "$mount_dir/starts"
exec "$PWD/tests/doubles/usbipd.exe" "\$@"
WRAPPER
chmod +x "$mount_dir/bin/usbipd.exe"
TAVRIX_USB_AGENT_TOKEN="$token" start_server
server_url="http://127.0.0.1:$port"
TAVRIX_USB_AGENT_TOKEN="$token" TAVRIX_FAKE_STATE_DIR="$mount_dir" PATH="$mount_dir/bin:$PATH" \
  "$bin" agent laptop --execute --source usbipd --interval 1 --server "$server_url" > "$mount_dir/laptop.out" 2>&1 &
laptop_agent=$!
TAVRIX_USB_AGENT_TOKEN="$token" TAVRIX_FAKE_STATE_DIR="$mount_dir" TAVRIX_FAKE_LSUSB="$mount_dir/empty-listing" \
  PATH="$PWD/tests/doubles:$PATH" \
  "$bin" agent laptop-wsl2 --execute --source lsusb --interval 1 --server "$server_url" > "$mount_dir/wsl.out" 2>&1 &
wsl_agent=$!
pids+=("$laptop_agent" "$wsl_agent")
for out in laptop wsl; do
  for _ in $(seq 100); do grep -q 'carrying out the steps' "$mount_dir/$out.out" && break; sleep 0.1; done
done
# 50 rounds take 40 s or so; the load runs longer so that every round is
# under it (the line below says when they were not).
mount_rounds=50 load_s=60
wrk -t1 -c50 -d${load_s}s "$server_url/state" > "$work/mount_state" &
wrk_state=$!
"$work/agent_reports" "$port" "$token" steady $((load_s - 2)) 2 > "$work/mount_reports" &
agents=$!
sleep 0.5
"$work/page_probe" "$port" $(( (load_s - 10) * 180 )) 5000 > "$work/mount_page" &
page=$!
rounds_started=$(date +%s)
read -r d50 d99 dworst f50 f99 fworst rounds < <(python3 bench/mount_rounds.py "$port" "$mount_dir/starts" "$mount_rounds")
rounds_took=$(( $(date +%s) - rounds_started ))
wait "$page" "$agents" "$wrk_state"
read -r p50 p99 worst < "$work/mount_page"
non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/mount_state")
echo "$rounds rounds in ${rounds_took} s (the load ran ${load_s} s)"
echo "POST /mount to the start of the agent's bind: median $d50 ms   p99 $d99 ms (target <= 100 ms)   max $dworst ms"
echo "POST /mount to the outcome \"done\" in GET /state: median $f50 ms   p99 $f99 ms   max $fworst ms"
echo "GET / meanwhile: median $p50 ms   p99 $p99 ms (target <= 5 ms)   max $worst ms"
echo "GET /state meanwhile: $(awk '/Requests\/sec/ {printf "%.0f", $2}' "$work/mount_state")/s   non-2xx answers: ${non2xx:-0} (target 0)"
kill "$laptop_agent" "$wsl_agent" 2>/dev/null || true
wait "$laptop_agent" "$wsl_agent" 2>/dev/null || true
stop_server

echo "== The relay: URB round trips and bulk through it vs a direct loopback import; memory per relay"
bench/relay_probe.sh "$bin" "$work"

echo "== A mounted board back after a reset: add event to the re-attach's first program"
# The emulated Pi needs umockdev and the test helpers, so this one is built with the tests.
./scripts/build.sh build
if [[ -x build/tests/reattach_bench ]]; then
  LD_PRELOAD=libumockdev-preload.so.0 build/tests/reattach_bench 60
else
  echo "skipped: umockdev is not installed (scripts/bootstrap.sh --test installs it)"
fi
