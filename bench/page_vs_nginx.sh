#!/usr/bin/env bash
# GET / on 50 keep-alive connections, tavrix-usb BIN against nginx (one
# worker, sendfile on) serving the same bytes: the stored page, and the page
# in gzip (nginx from a .gz made beside it with gzip -9, gzip_static on).
# Three server processes of BIN, each with three interleaved pairs of runs;
# prints the ratio of rates per process and their median and lowest per coding.
# Usage: page_vs_nginx.sh BIN WORK (WORK: an empty folder others may read)
set -euo pipefail
bin="$1"
work="$2"
cd "$(dirname "$0")/.."

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do curl -sf "http://127.0.0.1:$1/$2" >/dev/null && return 0; sleep 0.05; done; return 1; }
wrk_rate() { wrk "$@" | awk '/Requests\/sec/ {printf "%.0f", $2}'; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
lowest() { printf '%s\n' "$@" | sort -n | head -1; }
server=""
nginx_pid_file="$work/nginx-page.pid"
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null || true
  [[ -f "$nginx_pid_file" ]] && kill "$(cat "$nginx_pid_file")" 2>/dev/null || true
}
trap cleanup EXIT
start_server() {
  port=$(free_port)
  "$bin" app --no-tab --demo --port "$port" >/dev/null &
  server=$!
  wait_port "$port" favicon.svg
}
stop_server() {
  curl -s -X POST "http://127.0.0.1:$port/shutdown" >/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
}

# The same bytes for both: the page as the dashboard serves it, and gzip -9 of it.
mkdir -p "$work/www"
start_server
curl -s "http://127.0.0.1:$port/" > "$work/www/index.html"
stop_server
gzip -9nk "$work/www/index.html"
nginx_port=$(free_port)
cat > "$work/nginx-page.conf" <<CONF
worker_processes 1;
pid $nginx_pid_file;
error_log $work/nginx-page-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  gzip_static on;
  gzip_vary on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location / { add_header Cache-Control no-cache; }
  }
}
CONF
nginx -c "$work/nginx-page.conf" -p "$work"
wait_port "$nginx_port" ""
gzip_header="Accept-Encoding: gzip"
start_server
for who in "$nginx_port" "$port"; do
  if ! curl -s -D - -o /dev/null -H "$gzip_header" "http://127.0.0.1:$who/" | grep -qi '^Content-Encoding: gzip'; then
    echo "127.0.0.1:$who does not answer GET / in gzip: no comparison" >&2
    exit 1
  fi
done
stop_server

declare -A ratios=([identity]="" [gzip]="")
for round in 1 2 3; do
  start_server
  for coding in identity gzip; do
    headers=()
    [[ $coding == gzip ]] && headers=(-H "$gzip_header")
    # Interleaved pairs, medians: both rates drift by 10 % or more from one run to the next.
    nginx_rates=() page_rates=()
    for _ in 1 2 3; do
      nginx_rates+=("$(wrk_rate -t2 -c50 -d2s "${headers[@]}" "http://127.0.0.1:$nginx_port/")")
      page_rates+=("$(wrk_rate -t2 -c50 -d2s "${headers[@]}" "http://127.0.0.1:$port/")")
    done
    nginx_rate=$(median "${nginx_rates[@]}")
    page_rate=$(median "${page_rates[@]}")
    r=$(ratio "$page_rate" "$nginx_rate")
    ratios[$coding]+=" $r"
    # Page faults the server takes per request: bytes copied into fresh buffers would show here.
    faults_before=$(awk '{print $10}' "/proc/$server/stat")
    requests=$(wrk -t2 -c50 -d2s "${headers[@]}" "http://127.0.0.1:$port/" | awk '/requests in/ {print $1}')
    faults_after=$(awk '{print $10}' "/proc/$server/stat")
    faults=$(python3 -c "print(f'{($faults_after - $faults_before) / $requests:.3f}')")
    printf 'process %s, %-9s nginx %s/s   tavrix-usb %s/s   ratio %s   page faults per request %s\n' \
      "$round" "$coding:" "$nginx_rate" "$page_rate" "$r" "$faults"
  done
  stop_server
done
for coding in identity gzip; do
  read -ra rs <<<"${ratios[$coding]}"
  printf '%-9s median ratio: %s (target >= 1.0)   lowest: %s (target >= 0.9)\n' "$coding:" "$(median "${rs[@]}")" "$(lowest "${rs[@]}")"
done
