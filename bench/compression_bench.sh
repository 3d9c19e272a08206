#!/usr/bin/env bash
# Requests per second of a 100 KB JSON answer, gzip-coded at level 6 and
# not, from bench/compressed_json_server on one core, beside nginx with
# "gzip on; gzip_comp_level 6;" serving the same bytes from a file (when
# nginx is installed: apt-get install nginx-light). wrk on other cores.
# Never part of the tests.
#
#   bench/compression_bench.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/ (a Release build with compressed_json_server).
# Settings (environment): DURATION seconds per run (5), CONNECTIONS (16),
# LEVEL (6), PORT (18310; nginx on PORT + 1). Only 127.0.0.1 is used, and
# only the servers started here are stopped, by their process ids.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
duration=${DURATION:-5}
connections=${CONNECTIONS:-16}
level=${LEVEL:-6}
port=${PORT:-18310}
nginx_port=$((port + 1))
bin=$build/bench/compressed_json_server
[ -x "$bin" ] || { echo "compression_bench.sh: no $bin (cmake --build $build --target compressed_json_server)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "compression_bench.sh: wrk is missing (apt-get install wrk)" >&2; exit 1; }
nginx=$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)

accepts() { timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
for p in "$port" "$nginx_port"; do
  if accepts "$p"; then
    echo "compression_bench.sh: port $p is taken by another process: stop it, or choose PORT" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# The server on the first CPU it may use, wrk on the next two.
read -r first_cpu < <(awk '/^Cpus_allowed_list/ {split($2, a, "[-,]"); print a[1]}' /proc/self/status)
server_cpu=$first_cpu
wrk_cpus="$((first_cpu + 1)),$((first_cpu + 2))"

wait_for() {  # port, pid
  for _ in $(seq 1 100); do
    kill -0 "$2" 2>/dev/null || { echo "compression_bench.sh: the server on port $1 ended at start" >&2; exit 1; }
    accepts "$1" && return 0
    sleep 0.1
  done
  echo "compression_bench.sh: nothing accepted on port $1 within 10 s" >&2
  exit 1
}

# run NAME PORT [HEADER]: one wrk run; prints req/s and bytes per answer.
run() {
  local name=$1 p=$2 header=${3:-}
  local args=(-t1 -c"$connections" -d"${duration}s" --latency)
  [ -n "$header" ] && args+=(-H "$header")
  local size
  size=$(curl --silent --max-time 5 ${header:+-H "$header"} -o /dev/null -w '%{size_download}' \
              "http://127.0.0.1:$p/json")
  timeout $((duration + 30)) taskset -c "$wrk_cpus" wrk "${args[@]}" "http://127.0.0.1:$p/json" \
    >"$tmp/wrk.out" 2>&1
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$tmp/wrk.out")
  printf '%-34s %10s req/s  p99 %8s  %7s bytes/answer\n' "$name" "$rps" "$p99" "$size"
}

taskset -c "$server_cpu" "$bin" "$port" "$level" >"$tmp/lirn.log" 2>&1 &
pids+=("$!")
wait_for "$port" "${pids[-1]}"
curl --silent --max-time 5 -o "$tmp/body.json" "http://127.0.0.1:$port/json"

echo "100 KB JSON, wrk -t1 -c$connections, ${duration} s a run, servers on CPU $server_cpu"
run "lirn gzip level $level" "$port" "Accept-Encoding: gzip"
run "lirn, no Accept-Encoding" "$port"

if [ -x "$nginx" ]; then
  mkdir -p "$tmp/nginx/html"
  cp "$tmp/body.json" "$tmp/nginx/html/json"
  temp_paths="client_body_temp_path $tmp/nginx/body;"
  for m in proxy fastcgi uwsgi scgi; do
    if ! "$nginx" -V 2>&1 | grep -q -- "--without-http_${m}_module"; then
      temp_paths+=" ${m}_temp_path $tmp/nginx/$m;"
    fi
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
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/nginx/html;
    default_type application/json;
    open_file_cache max=16 inactive=1h;
    gzip on;
    gzip_comp_level $level;
    gzip_types application/json;
    gzip_min_length 1024;
    gzip_vary on;
  }
}
CONF
  taskset -c "$server_cpu" "$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" >"$tmp/nginx.log" 2>&1 &
  pids+=("$!")
  wait_for "$nginx_port" "${pids[-1]}"
  run "nginx gzip_comp_level $level" "$nginx_port" "Accept-Encoding: gzip"
  run "nginx, no Accept-Encoding" "$nginx_port"
else
  echo "(nginx is not installed: apt-get install nginx-light to compare)"
fi
