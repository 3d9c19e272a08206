#!/usr/bin/env bash
# Static files over loopback: examples/files against nginx (one worker,
# sendfile on) serving the same 1 KiB and 1 MiB files, each server pinned
# to a core of its own and wrk (one thread) to another, every run bounded
# in time. Prints requests per second and MB/s for each.
#
#   bench/static_files.sh [BUILD_DIR]     (a Release build with examples)
#
# DURATION (seconds, 5), CONNS (16), PORT_LIRN (18160), PORT_NGINX (18161)
# and the cores CPU_SERVER (2) and CPU_WRK (4) come from the environment.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
duration=${DURATION:-5}
conns=${CONNS:-16}
port_lirn=${PORT_LIRN:-18160}
port_nginx=${PORT_NGINX:-18161}
cpu_server=${CPU_SERVER:-2}
cpu_wrk=${CPU_WRK:-4}
files=$build/examples/files
[ -x "$files" ] || { echo "static_files.sh: no $files: build the examples first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "static_files.sh: wrk is missing (apt-get install wrk)" >&2; exit 1; }
NGINX=$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

for port in "$port_lirn" "$port_nginx"; do
  if timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then
    echo "static_files.sh: port $port is taken; set PORT_LIRN / PORT_NGINX to free ones" >&2
    exit 1
  fi
done

mkdir -p "$tmp/root"
head -c 1024 /dev/urandom >"$tmp/root/1k.bin"
head -c $((1 << 20)) /dev/urandom >"$tmp/root/1m.bin"

wait_port() {
  for _ in $(seq 1 100); do
    timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "static_files.sh: nothing accepts on port $1 after 10 s" >&2
  exit 1
}

taskset -c "$cpu_server" "$files" "$port_lirn" "$tmp/root" >"$tmp/lirn.out" 2>&1 &
pids+=($!)
wait_port "$port_lirn"

have_nginx=false
if [ -x "$NGINX" ]; then
  mkdir -p "$tmp/nginx/files"
  ln -s "$tmp/root/1k.bin" "$tmp/nginx/files/1k.bin"
  ln -s "$tmp/root/1m.bin" "$tmp/nginx/files/1m.bin"
  temp_paths="client_body_temp_path $tmp/nginx/body;"
  for m in proxy fastcgi uwsgi scgi; do
    "$NGINX" -V 2>&1 | grep -q -- "--without-http_${m}_module" || temp_paths+=" ${m}_temp_path $tmp/nginx/$m;"
  done
  cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  $temp_paths
  sendfile on;
  tcp_nopush on;
  etag on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port_nginx;
    root $tmp/nginx;
  }
}
CONF
  taskset -c "$cpu_server" "$NGINX" -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" 2>"$tmp/nginx.err" &
  pids+=($!)
  wait_port "$port_nginx"
  have_nginx=true
else
  echo "nginx is not installed (apt-get install nginx-light): lirn alone"
fi

run() {  # name port path
  local out rps transfer
  out=$(timeout $((duration + 10)) taskset -c "$cpu_wrk" wrk -t1 -c"$conns" -d"${duration}s" \
    "http://127.0.0.1:$2$3" 2>&1)
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  transfer=$(echo "$out" | awk '/Transfer\/sec/ {print $2}')
  if echo "$out" | grep -q 'Non-2xx'; then
    echo "static_files.sh: $1 $3 answered errors: $out" >&2
    exit 1
  fi
  printf '%-6s %-14s %12s req/s %12s/s\n' "$1" "$3" "$rps" "$transfer"
}

echo "static files, $conns connections, ${duration}s each, wrk on core $cpu_wrk, servers on core $cpu_server"
for file in 1k.bin 1m.bin; do
  run lirn "$port_lirn" "/files/$file"
  if $have_nginx; then run nginx "$port_nginx" "/files/$file"; fi
done
