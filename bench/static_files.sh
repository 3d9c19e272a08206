#!/usr/bin/env bash
# Static files over loopback: lirn (bench/static_server, the directory as
# examples/files serves it) against nginx (one worker, sendfile on) serving
# the same files, each server pinned to one core and wrk (one thread) to
# another, every run bounded in time. By hand, never part of the tests.
#
#   bench/static_files.sh [BUILD_DIR]     (a Release build with static_server)
#
# 1 KiB, CONNS connections: lirn opening the file every time, lirn with its
#   cache of open files (open_file_cache_ms 1000), lirn answering 1 KiB from
#   memory, nginx, and nginx with open_file_cache; ROUNDS rounds, each round
#   every server once, one after another (paired), printed run by run with
#   each one's range over the rounds.
# 1 MiB (CONNS connections) and 1 GiB (BIG_CONNS): throughput, lirn and nginx.
# A 1 GiB download read at 1 MB/s for SLOW_SECONDS: lirn's resident memory
#   before, and the most it reached while the reader was reading.
#
# DURATION (s, 5), ROUNDS (3), CONNS (64), BIG_CONNS (4), SLOW_SECONDS (10),
# the ports PORT_BASE (18160: 18160-18164) and the cores CPU_SERVER (2) and
# CPU_WRK (4) come from the environment. SMALL_ONLY=1 runs the 1 KiB rounds
# alone; BASE_SERVER, a static_server of another build (an earlier
# commit's), joins them as lirn_base, opening the file every time (port
# PORT_BASE + 4), to compare with in the same rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
conns=${CONNS:-64}
big_conns=${BIG_CONNS:-4}
slow_seconds=${SLOW_SECONDS:-10}
port_base=${PORT_BASE:-18160}
cpu_server=${CPU_SERVER:-2}
cpu_wrk=${CPU_WRK:-4}
server=$build/bench/static_server
[ -x "$server" ] || { echo "static_files.sh: no $server (cmake --build $build --target static_server)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "static_files.sh: wrk is missing (apt-get install wrk)" >&2; exit 1; }
NGINX=$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)

port_lirn=$port_base
port_lirn_cache=$((port_base + 1))
port_nginx=$((port_base + 2))
port_nginx_cache=$((port_base + 3))
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

for port in "$port_lirn" "$port_lirn_cache" "$port_nginx" "$port_nginx_cache" $((port_base + 4)); do
  if timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then
    echo "static_files.sh: port $port is taken; set PORT_BASE to the first of five free ones" >&2
    exit 1
  fi
done

mkdir -p "$tmp/root"
head -c 1024 /dev/urandom >"$tmp/root/1k.bin"
head -c $((1 << 20)) /dev/urandom >"$tmp/root/1m.bin"
[ "${SMALL_ONLY:-}" = 1 ] || head -c $((1 << 30)) /dev/urandom >"$tmp/root/1g.bin"

wait_port() {
  for _ in $(seq 1 100); do
    timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "static_files.sh: nothing accepts on port $1 after 10 s" >&2
  exit 1
}

taskset -c "$cpu_server" "$server" "$port_lirn" "$tmp/root" 0 >"$tmp/lirn.out" 2>&1 &
pids+=($!)
lirn_pid=$!
taskset -c "$cpu_server" "$server" "$port_lirn_cache" "$tmp/root" 1000 >"$tmp/lirn_cache.out" 2>&1 &
pids+=($!)
wait_port "$port_lirn"
wait_port "$port_lirn_cache"
port_lirn_base=$((port_base + 4))
if [ -n "${BASE_SERVER:-}" ]; then
  taskset -c "$cpu_server" "$BASE_SERVER" "$port_lirn_base" "$tmp/root" 0 >"$tmp/lirn_base.out" 2>&1 &
  pids+=($!)
  wait_port "$port_lirn_base"
fi

have_nginx=false
nginx_conf() {  # name port extra
  mkdir -p "$tmp/$1/files"
  for f in 1k.bin 1m.bin 1g.bin; do ln -sf "$tmp/root/$f" "$tmp/$1/files/$f"; done
  local temp_paths="client_body_temp_path $tmp/$1/body;"
  for m in proxy fastcgi uwsgi scgi; do
    "$NGINX" -V 2>&1 | grep -q -- "--without-http_${m}_module" || temp_paths+=" ${m}_temp_path $tmp/$1/$m;"
  done
  cat >"$tmp/$1/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/$1/nginx.pid;
error_log $tmp/$1/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  $temp_paths
  sendfile on;
  tcp_nopush on;
  etag on;
  keepalive_requests 1000000;
  $3
  server {
    listen 127.0.0.1:$2;
    root $tmp/$1;
  }
}
CONF
  taskset -c "$cpu_server" "$NGINX" -c "$tmp/$1/nginx.conf" -p "$tmp/$1" 2>"$tmp/$1.err" &
  pids+=($!)
  wait_port "$2"
}
if [ -x "$NGINX" ]; then
  nginx_conf nginx "$port_nginx" ""
  nginx_conf nginx_cache "$port_nginx_cache" "open_file_cache max=1000 inactive=20s; open_file_cache_valid 1s;"
  have_nginx=true
else
  echo "nginx is not installed (apt-get install nginx-light): lirn alone"
fi

# run PORT PATH CONNECTIONS: prints "requests/s bytes/s" of one wrk run.
run() {
  local out
  out=$(timeout $((duration + 10)) taskset -c "$cpu_wrk" wrk -t1 -c"$3" -d"${duration}s" \
    "http://127.0.0.1:$1$2" 2>&1)
  if echo "$out" | grep -q 'Non-2xx'; then
    echo "static_files.sh: $2 on port $1 answered errors: $out" >&2
    exit 1
  fi
  local rps transfer
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  transfer=$(echo "$out" | awk '/Transfer\/sec/ {print $2}')
  echo "$rps $transfer"
}

declare -A results
names=(lirn lirn_cache lirn_memory)
[ -n "${BASE_SERVER:-}" ] && names+=(lirn_base)
$have_nginx && names+=(nginx nginx_cache)
declare -A target=(
  [lirn]="$port_lirn /files/1k.bin" [lirn_cache]="$port_lirn_cache /files/1k.bin"
  [lirn_memory]="$port_lirn /memory/1024" [lirn_base]="$port_lirn_base /files/1k.bin"
  [nginx]="$port_nginx /files/1k.bin"
  [nginx_cache]="$port_nginx_cache /files/1k.bin")
echo "1 KiB, $conns connections, ${duration}s a run, $rounds rounds; servers on core $cpu_server, wrk on core $cpu_wrk"
for round in $(seq 1 "$rounds"); do
  line="round $round:"
  for name in "${names[@]}"; do
    read -r port path <<<"${target[$name]}"
    read -r rps _ <<<"$(run "$port" "$path" "$conns")"
    results[$name]+="$rps "
    line+=" $name $rps"
  done
  echo "$line"
done
summary() {  # the values: min / median / max
  tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -n |
    awk '{v[NR]=$1} END {printf "%.0f / %.0f / %.0f", v[1], v[int((NR+1)/2)], v[NR]}'
}
for name in "${names[@]}"; do
  printf '  %-12s req/s min / median / max: %s\n' "$name" "$(summary "${results[$name]}")"
done

[ "${SMALL_ONLY:-}" = 1 ] && exit 0

for size in 1m 1g; do
  c=$conns
  [ "$size" = 1g ] && c=$big_conns
  for name in lirn nginx; do
    [ "$name" = nginx ] && ! $have_nginx && continue
    port=$port_lirn
    [ "$name" = nginx ] && port=$port_nginx
    read -r rps transfer <<<"$(run "$port" "/files/$size.bin" "$c")"
    printf '%-6s %s.bin, %d connections: %s req/s, %s/s\n' "$name" "$size" "$c" "$rps" "$transfer"
  done
done

# One client reading the 1 GiB file at 1 MB/s: what the answer costs lirn
# in memory while it is sent (the file goes with sendfile, never through it).
rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$lirn_pid/status"; }
before=$(rss)
most=$before
timeout $((slow_seconds + 5)) curl --silent --noproxy '*' --limit-rate 1M --max-time "$slow_seconds" \
  -o /dev/null "http://127.0.0.1:$port_lirn/files/1g.bin" &
reader=$!
while kill -0 "$reader" 2>/dev/null; do
  now=$(rss)
  ((now > most)) && most=$now
  sleep 0.2
done
wait "$reader" 2>/dev/null || true
echo "1 GiB read at 1 MB/s for ${slow_seconds}s: lirn VmRSS $before kB before, $most kB at most ($((most - before)) kB more)"
