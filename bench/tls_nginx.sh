#!/usr/bin/env bash
# HTTPS served by lirn beside nginx, on the same certificates, each server
# on one core of its own (taskset) and its clients on others: full
# handshakes a second (ECDSA P-256 and RSA-2048; openssl s_time -new, one
# request each), resumed ones (s_time -reuse: a session ticket), requests a
# second over kept-alive connections (wrk, 64 connections), and with four
# loops (four nginx workers) the share of 200 reconnections that resume with
# their ticket (a Python client that checks session_reused). nginx gets a
# plain TLS configuration: TLSv1.2 and TLSv1.3, session tickets on.
# Loopback only; every run is bounded in time; only the servers started
# here are stopped, by their process ids.
#
# Usage: bench/tls_nginx.sh BUILD_DIR [seconds per figure, default 5]
#   (BUILD_DIR a Release build with the tls_server target; SERVER_CPU,
#    default 2, and CLIENT_CPUS, default 4-11, pick the cores, and
#    CLIENTS_PER_CPU, default 2, how many s_time clients go on each: a
#    client does about as much work per handshake as the server, so the
#    clients need several cores to keep one server core busy)
set -euo pipefail

build=${1:?usage: bench/tls_nginx.sh BUILD_DIR [seconds]}
seconds=${2:-5}
server_cpu=${SERVER_CPU:-2}
client_cpus=${CLIENT_CPUS:-4-11}
lirn_port=28441
nginx_port=28442
server=$build/bench/tls_server
[ -x "$server" ] || { echo "tls_nginx: $server is missing: build the tls_server target in $build" >&2; exit 1; }
for tool in nginx wrk openssl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "tls_nginx: $tool is missing (nginx, wrk: apt-get install nginx-light wrk)" >&2; exit 1; }
done
clients=$(taskset -c "$client_cpus" nproc)
handshake_clients=$((clients * ${CLIENTS_PER_CPU:-2}))

work=$(mktemp -d "${TMPDIR:-/tmp}/lirn-tls-nginx.XXXXXX")
pids=()
stop_servers() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_servers; rm -rf "$work"' EXIT

for port in $lirn_port $nginx_port; do
  if timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then
    echo "tls_nginx: port $port is taken by another process: stop it and run again" >&2
    exit 1
  fi
done

# The same two certificates for both servers.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/ecdsa.key" -out "$work/ecdsa.pem" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/rsa.key" -out "$work/rsa.pem" 2>/dev/null

wait_for() {  # PORT: until it accepts, at most 10 s
  for _ in $(seq 1 100); do
    timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "tls_nginx: nothing accepts on port $1 after 10 s" >&2
  exit 1
}

start_lirn() {  # CERT LOOPS [CPUS]
  taskset -c "${3:-$server_cpu}" "$server" "$lirn_port" "$work/$1.pem" "$work/$1.key" "$2" \
    >"$work/lirn.out" 2>&1 &
  pids+=($!)
  wait_for "$lirn_port"
}

start_nginx() {  # CERT WORKERS [CPUS]
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl reuseport;
    ssl_certificate $work/$1.pem;
    ssl_certificate_key $work/$1.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_tickets on;
    location / { return 200 "hello over https"; }
  }
}
EOF
  taskset -c "${3:-$server_cpu}" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" \
    >"$work/nginx.out" 2>&1 &
  pids+=($!)
  wait_for "$nginx_port"
}

# The CPU time the server started last has used (with its children: the
# nginx workers), in clock ticks.
tick=$(getconf CLK_TCK)
server_ticks() {
  local p total=0
  for p in "${pids[-1]}" $(pgrep -P "${pids[-1]}" || true); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(sed 's/^.*) //' "/proc/$p/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}
# Each figure below prints "RATE CPU": operations a second, and the
# server's CPU microseconds per operation (on a busy machine the rate
# follows the load, and the cost per operation much less).
cost() {  # TICKS_BEFORE OPERATIONS
  awk -v t="$(($(server_ticks) - $1))" -v n="$2" -v hz="$tick" \
    'BEGIN { printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }'
}

# s_time clients, one per client core, at once: connections a second in all.
handshakes() {  # PORT -new|-reuse
  local i waiting=() before n
  before=$(server_ticks)
  for i in $(seq 1 "$handshake_clients"); do
    taskset -c "$client_cpus" timeout $((seconds + 20)) openssl s_time -connect "127.0.0.1:$1" "$2" \
      -time "$seconds" -www / >"$work/s_time.$i" 2>&1 &
    waiting+=($!)
  done
  wait "${waiting[@]}" || true
  n=$(cat "$work"/s_time.* | sed -n 's/^\([0-9]*\) connections in [0-9.]*s;.*/\1/p' |
        awk '{ n += $1 } END { print n + 0 }')
  echo "$((n / seconds)) $(cost "$before" "$n")"
}

keep_alive() {  # PORT: requests a second, wrk with 64 connections
  local before n
  before=$(server_ticks)
  taskset -c "$client_cpus" wrk -t "$clients" -c 64 -d "${seconds}s" "https://127.0.0.1:$1/" \
    >"$work/wrk.out" 2>&1
  n=$(sed -n 's/^ *\([0-9]*\) requests in .*/\1/p' "$work/wrk.out")
  echo "$(sed -n 's/^Requests\/sec: *\([0-9.]*\)/\1/p' "$work/wrk.out" | awk '{ printf "%.0f", $1 }') $(cost "$before" "${n:-0}")"
}

resumption() {  # PORT CERT: percent of 200 reconnections resumed
  taskset -c "$client_cpus" timeout 120 python3 - "$1" "$work/$2.pem" <<'EOF'
import socket, ssl, sys
port, ca = int(sys.argv[1]), sys.argv[2]
context = ssl.create_default_context(cafile=ca)
session, reused = None, 0
for i in range(201):  # the first one is a full handshake
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with context.wrap_socket(raw, server_hostname="localhost", session=session) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            answer = b""
            while b"hello over https" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            if i > 0 and s.session_reused:
                reused += 1
            session = s.session  # with the ticket that came after the handshake
print(f"{reused / 2:.1f}")
EOF
}

row() {  # NAME "LIRN [CPU]" "NGINX [CPU]": the rates, their ratio, and the CPU per operation
  awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    printf "%-36s %10s %10s %7.2fx", n, x[1], y[1], (y[1] > 0 ? x[1] / y[1] : 0)
    if (x[2] != "") printf "   %8s %8s us", x[2], y[2]
    printf "\n" }'
}

echo "server on CPU $server_cpu; clients on CPUs $client_cpus ($handshake_clients s_time, wrk with $clients threads); $seconds s per figure"
printf "%-36s %10s %10s %8s   %s\n" "" lirn nginx ratio "server CPU per operation (lirn, nginx)"
for cert in ecdsa rsa; do
  start_lirn $cert 1
  lirn_full=$(handshakes $lirn_port -new)
  lirn_resumed=$(handshakes $lirn_port -reuse)
  [ $cert = ecdsa ] && lirn_keep=$(keep_alive $lirn_port)
  stop_servers
  start_nginx $cert 1
  nginx_full=$(handshakes $nginx_port -new)
  nginx_resumed=$(handshakes $nginx_port -reuse)
  [ $cert = ecdsa ] && nginx_keep=$(keep_alive $nginx_port)
  stop_servers
  row "full handshakes/s ($cert)" "$lirn_full" "$nginx_full"
  row "resumed handshakes/s ($cert)" "$lirn_resumed" "$nginx_resumed"
  [ $cert = ecdsa ] && row "keep-alive requests/s (ecdsa, wrk)" "$lirn_keep" "$nginx_keep"
done
# Four loops (four workers), each free to take any core but the clients'.
start_lirn ecdsa 4 0-3
lirn_resumption=$(resumption $lirn_port ecdsa)
stop_servers
start_nginx ecdsa 4 0-3
nginx_resumption=$(resumption $nginx_port ecdsa)
stop_servers
row "resumed of 200 reconnections, % (4)" "$lirn_resumption" "$nginx_resumption"
