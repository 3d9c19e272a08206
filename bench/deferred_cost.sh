#!/usr/bin/env bash
# What an answer given later costs the server beside one given at once,
# counted rather than timed, so that a busy machine changes nothing: for
# each way of bench/deferred_server.cpp (direct, thread, post, timer), the
# user-space instructions per request of the whole process (callgrind; the
# completing thread and the wake-ups included) and the system calls per
# request (strace -c -f), under wrk's load. A run with no load is
# subtracted from the instruction count, for start-up and shutdown. Run by
# hand; never part of the tests. Only 127.0.0.1; processes stopped by PID.
#
#   bench/deferred_cost.sh [BUILD_DIR, default build-rel]
#
# Settings (environment): DURATION seconds of load (4), CONNECTIONS (16),
# PORT (27451).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
bin=$build/bench/deferred_server
duration=${DURATION:-4}
connections=${CONNECTIONS:-16}
port=${PORT:-27451}
[ -x "$bin" ] || { echo "deferred_cost.sh: no $bin: cmake --build $build --target deferred_server" >&2; exit 1; }
for tool in wrk valgrind strace; do
  command -v $tool >/dev/null || { echo "deferred_cost.sh: $tool is missing (apt-get install $tool)" >&2; exit 1; }
done
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "deferred_cost.sh: port $port is taken; set PORT to another" >&2
  exit 1
fi
tmp=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "deferred_cost.sh: the server did not start on $port" >&2
  exit 1
}
stop_server() {
  kill -TERM "$server"
  wait "$server" || true
  server=""
}
# Requests wrk had answered (its "N requests in" line).
load() {
  timeout $((duration + 30)) wrk -t1 -c"$connections" -d"${duration}s" \
    "http://127.0.0.1:$port/api/health" >"$tmp/wrk" 2>&1 || true
  if grep -q "Non-2xx\|Socket errors" "$tmp/wrk"; then
    echo "deferred_cost.sh: wrk saw errors:" >&2
    cat "$tmp/wrk" >&2
    exit 1
  fi
  awk '/requests in/ {print $1}' "$tmp/wrk"
}
# Total instructions of a callgrind run of `way`, loaded or not; the
# requests answered go to $tmp/requests.
instructions() {  # way, loaded (0 or 1)
  rm -f "$tmp"/callgrind.out
  valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.out" "$bin" "$1" "$port" \
    >"$tmp/server.log" 2>&1 &
  server=$!
  wait_port
  if [ "$2" = 1 ]; then load >"$tmp/requests"; else sleep "$duration"; echo 0 >"$tmp/requests"; fi
  stop_server
  awk '/^(summary|totals):/ {print $2; exit}' "$tmp/callgrind.out"
}

declare -A per_request
for way in direct thread post timer; do
  idle=$(instructions "$way" 0)
  loaded=$(instructions "$way" 1)
  requests=$(cat "$tmp/requests")
  ir=$(awk -v a="$loaded" -v b="$idle" -v n="$requests" 'BEGIN {printf "%.0f", (a - b) / n}')
  per_request[$way]=$ir
  # The system calls of a run of its own (strace slows the server too).
  "$bin" "$way" "$port" >"$tmp/server.log" 2>&1 &
  server=$!
  wait_port
  strace -c -f -p "$server" -o "$tmp/strace" &
  tracer=$!
  sleep 0.3
  traced=$(load)
  kill -INT "$tracer"
  wait "$tracer" || true
  stop_server
  calls=$(awk '$NF == "total" {print $(NF-2)}' "$tmp/strace")
  printf '%-6s %7s instructions/request (user space, %s requests under callgrind), %.2f system calls/request (%s requests under strace)\n' \
    "$way" "$ir" "$requests" "$(awk -v c="$calls" -v n="$traced" 'BEGIN {print c / n}')" "$traced"
done
for way in thread post timer; do
  printf '%-6s / direct instructions: %.2f\n' "$way" \
    "$(awk -v a="${per_request[$way]}" -v b="${per_request[direct]}" 'BEGIN {print a / b}')"
done
