#!/usr/bin/env bash
# The server's instructions per TLS operation, lirn beside nginx, counted
# by callgrind: exact and the same on a busy machine as on an idle one,
# where bench/tls_nginx.sh's rates follow the load. Each server runs alone
# under callgrind (nginx as one process: master_process off) on the same
# P-256 certificate, and a Python client makes 50 and then 250 operations;
# the difference over 200 is the cost of one, free of the start-up: a full
# handshake with one request (TLS 1.3, TLS 1.2), a resumed one (a session
# ticket), and a request on a kept-alive connection. Loopback only; only
# the servers started here are stopped, by their process ids.
#
# Usage: bench/tls_instructions.sh BUILD_DIR   (a Release build with tls_server)
set -euo pipefail

build=${1:?usage: bench/tls_instructions.sh BUILD_DIR}
server=$build/bench/tls_server
port=28443
[ -x "$server" ] || { echo "tls_instructions: $server is missing: build the tls_server target in $build" >&2; exit 1; }
for tool in valgrind nginx openssl python3; do
  command -v "$tool" >/dev/null || { echo "tls_instructions: $tool is missing" >&2; exit 1; }
done
if timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then
  echo "tls_instructions: port $port is taken by another process: stop it and run again" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/lirn-tls-instructions.XXXXXX")
pid=""
trap '[ -z "$pid" ] || kill -INT "$pid" 2>/dev/null; rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
master_process off;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_tickets on;
    location / { return 200 "hello over https"; }
  }
}
EOF
cat >"$work/client.py" <<'EOF'
import socket, ssl, sys
port, n, version, mode, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
context = ssl.create_default_context(cafile=ca)
if version == "1.2":
    context.maximum_version = ssl.TLSVersion.TLSv1_2
request = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
def answer(s):
    got = b""
    while b"hello over https" not in got:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("the server closed before its answer")
        got += chunk
def connect(session=None):
    raw = socket.create_connection(("127.0.0.1", port), timeout=60)
    return context.wrap_socket(raw, server_hostname="localhost", session=session)
if mode == "keep-alive":
    with connect() as s:
        for _ in range(n):
            s.sendall(request)
            answer(s)
else:
    session, reused = None, 0
    # resumed: one full handshake first, for the ticket
    for i in range(n + (mode == "resumed")):
        with connect(session) as s:
            s.sendall(request)
            answer(s)
            if mode == "resumed":
                reused += i > 0 and s.session_reused
                session = s.session
    if mode == "resumed" and reused < n:
        raise SystemExit(f"only {reused} of {n} reconnections resumed")
EOF

count() {  # lirn|nginx VERSION MODE N: the server's instructions for the whole run
  if [ "$1" = nginx ]; then
    valgrind --tool=callgrind --callgrind-out-file="$work/out" \
      nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" >"$work/server.log" 2>&1 &
  else
    valgrind --tool=callgrind --callgrind-out-file="$work/out" \
      "$server" "$port" "$work/cert.pem" "$work/key.pem" 1 >"$work/server.log" 2>&1 &
  fi
  pid=$!
  local ready=""
  for _ in $(seq 1 150); do
    if timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then ready=yes; break; fi
    sleep 0.2
  done
  [ -n "$ready" ] || { echo "tls_instructions: $1 did not listen within 30 s: $(cat "$work/server.log")" >&2; exit 1; }
  timeout 300 python3 "$work/client.py" "$port" "$4" "$2" "$3" "$work/cert.pem" >&2
  kill -INT "$pid"
  wait "$pid" || true
  pid=""
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$work/out" | head -n 1
}

per_operation() {  # WHO VERSION MODE
  local few many
  few=$(count "$@" 50)
  many=$(count "$@" 250)
  echo $(((many - few) / 200))
}

printf "%-32s %12s %12s %8s\n" "instructions per operation" lirn nginx ratio
for figure in "1.3 full" "1.3 resumed" "1.3 keep-alive" "1.2 full" "1.2 resumed"; do
  set -- $figure
  a=$(per_operation lirn "$1" "$2")
  b=$(per_operation nginx "$1" "$2")
  awk -v n="TLS $1 $2" -v a="$a" -v b="$b" 'BEGIN { printf "%-32s %12d %12d %7.3fx\n", n, a, b, a / b }'
done
