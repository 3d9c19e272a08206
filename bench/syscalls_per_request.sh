#!/usr/bin/env bash
# System calls a server makes per request: starts the server, drives it with
# a bounded wrk run, counts the server's system calls over the run and
# divides by the requests wrk reports. Counted with perf (the tracepoint
# raw_syscalls:sys_enter, every thread of the process, and the calls that
# matter most one by one) where perf works, otherwise with strace -c -f,
# which slows the server a great deal but counts the same; the report says
# which. Run by hand from anywhere; never part of the tests.
#
#   bench/syscalls_per_request.sh                # the epoll floor, the io_uring floor and lirn
#   bench/syscalls_per_request.sh build-release/bench/threaded_server {port} 1
#   PIPELINE=16 bench/syscalls_per_request.sh build-release/bench/floor_uring {port}
#
# With a command, that server alone: {port} in its words stands for PORT
# (without it, the command must serve 127.0.0.1:PORT itself); an
# environment setting goes in with `env`. Without one, the epoll floor
# (bench/floor_server.c), the io_uring floor (bench/floor_uring.c) and lirn
# (bench/threaded_server on one thread: the fixture application served by
# listen(settings)), one after the other, each with one request per write
# and with 16 pipelined.
#
# Settings (environment):
#   DURATION    seconds of the wrk run (3)     CONNS  connections (64)
#   PIPELINE    requests in each write, with a command (1; 16 pipelines them)
#   PORT        the port served (24190)        BUILD_DIR (build-release)
#   SERVER_CPU  the server's CPU (the first this script may use)
#   WRK_CPUS    wrk's CPUs, a thread each (the next 4)
#   COUNTER     perf or strace (perf when it works)
#
# io_uring's figure depends on the load: one io_uring_enter hands over
# every send of a round and waits for the next completions, so the more
# connections have requests in a round, the fewer calls each request costs.
# 127.0.0.1 only; every run is bounded; only processes started here are
# stopped, by their PIDs.
set -euo pipefail

DURATION=${DURATION:-3}
CONNS=${CONNS:-64}
PIPELINE=${PIPELINE:-1}
PORT=${PORT:-24190}
OPEN_CONNS=0 # load_common.sh's open10k, not used here

root=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build-release}
case $BUILD_DIR in /*) build=$BUILD_DIR ;; *) build=$root/$BUILD_DIR ;; esac

log() { echo "syscalls_per_request: $*" >&2; }
for v in DURATION CONNS PIPELINE PORT; do
  [[ ${!v} =~ ^[0-9]+$ ]] && ((${!v} >= 1)) || { log "$v must be a whole number, at least 1"; exit 2; }
done

. "$root/bench/load_common.sh"

command -v wrk >/dev/null 2>&1 || { log "wrk is not installed: apt-get install wrk"; exit 1; }
if [ -z "${COUNTER:-}" ]; then
  if command -v perf >/dev/null 2>&1 && perf stat -e raw_syscalls:sys_enter -o /dev/null -- true 2>/dev/null; then
    COUNTER=perf
  elif command -v strace >/dev/null 2>&1; then
    COUNTER=strace
    log "perf cannot count the tracepoint raw_syscalls:sys_enter here (is perf installed, and" \
        "kernel.perf_event_paranoid low enough?): counting with strace -c, which slows the server"
  else
    log "neither perf nor strace is installed: apt-get install linux-perf (or strace)"
    exit 1
  fi
fi
case $COUNTER in perf | strace) ;; *) log "COUNTER is perf or strace, not '$COUNTER'"; exit 2 ;; esac

load_cpus
((${#cpus[@]} >= 2)) || { log "needs at least two CPUs (one for the server, one for wrk)"; exit 1; }
SERVER_CPU=${SERVER_CPU:-${cpus[0]}}
if [ -z "${WRK_CPUS:-}" ]; then
  rest=("${cpus[@]:1:4}")
  WRK_CPUS=$(IFS=,; echo "${rest[*]}")
fi
IFS=, read -ra wrk_list <<<"$WRK_CPUS"
wrk_threads=${#wrk_list[@]}
((wrk_threads <= CONNS)) || wrk_threads=$CONNS

# The servers: "name|pipeline|command" each.
runs=()
if (($# > 0)); then
  runs=("$(basename "$1")|$PIPELINE|$*")
else
  log "building Release in $build"
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$build/syscalls-configure.log" 2>&1 ||
    { cat "$build/syscalls-configure.log" >&2; exit 1; }
  cmake --build "$build" -j4 --target floor_server threaded_server >/dev/null
  cmake --build "$build" -j4 --target floor_uring >/dev/null 2>&1 ||
    { log "bench/floor_uring was not built: it needs liburing (scripts/setup.sh installs liburing-dev)"; exit 1; }
  for p in 1 16; do
    runs+=("epoll floor|$p|$build/bench/floor_server {port}"
           "io_uring floor|$p|$build/bench/floor_uring {port}"
           "lirn (threaded_server, 1 thread)|$p|$build/bench/threaded_server {port} 1")
  done
fi

declare -A cpu_of port_of pid_of
load_begin
cat >"$tmp/count.lua" <<'EOF'
local batch
function init(args)
  local n = tonumber(args[1]) or 1
  local r = {}
  for i = 1, n do r[i] = wrk.format("GET", "/api/health") end
  batch = table.concat(r)
end
function request()
  return batch
end
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %.3f %d %d\n", summary.requests, summary.duration / 1e6,
    e.connect + e.read + e.write + e.timeout, e.status))
end
EOF

# The calls looked at one by one, where the kernel has their tracepoint.
single=()
if [ "$COUNTER" = perf ]; then
  for call in read write readv writev recvfrom sendto recvmsg sendmsg epoll_wait epoll_pwait \
              epoll_ctl io_uring_enter accept4 close setsockopt futex sendfile64; do
    perf stat -e "syscalls:sys_enter_$call" -o /dev/null -- true 2>/dev/null && single+=("$call")
  done
fi

# measure NAME PIPELINE COMMAND...: one wrk run against a server started for it.
measure() {
  local name=$1 pipeline=$2 words w out line requests secs errs status total counter_pid
  shift 2
  read -ra words <<<"${*//\{port\}/$PORT}"
  if port_busy "$PORT"; then
    log "port $PORT is already in use; stop what listens there or choose another PORT"; exit 1
  fi
  port_of[server]=$PORT cpu_of[server]=$SERVER_CPU
  start_server server "${words[@]}"
  local pid=${pid_of[server]}
  if [ "$COUNTER" = perf ]; then
    local events=(-e raw_syscalls:sys_enter)
    for w in "${single[@]}"; do events+=(-e "syscalls:sys_enter_$w"); done
    perf stat -x, "${events[@]}" -p "$pid" -o "$tmp/counts" &
  else
    strace -c -f -p "$pid" -o "$tmp/counts" 2>/dev/null &
  fi
  counter_pid=$!
  started+=("$counter_pid")
  sleep 0.5 # the counter attaches before the load begins
  out=$(timeout $((DURATION + 30)) taskset -c "$WRK_CPUS" wrk -t"$wrk_threads" -c"$CONNS" -d"${DURATION}s" \
    -s "$tmp/count.lua" "http://127.0.0.1:$PORT/api/health" -- "$pipeline" 2>&1) || true
  kill -INT "$counter_pid" 2>/dev/null || true
  wait "$counter_pid" 2>/dev/null || true
  forget "$counter_pid"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  forget "$pid"
  line=$(grep '^RESULT' <<<"$out" || true)
  [ -n "$line" ] || { log "wrk gave no result for $name:"; echo "$out" >&2; exit 1; }
  read -r _ requests secs errs status <<<"$line"
  ((requests > 0)) || { log "$name answered no request:"; echo "$out" >&2; exit 1; }
  if [ "$COUNTER" = perf ]; then
    total=$(awk -F, '$3 == "raw_syscalls:sys_enter" {print $1}' "$tmp/counts")
  else
    total=$(awk '$NF == "total" {print $4}' "$tmp/counts")
  fi
  [[ ${total:-} =~ ^[0-9]+$ ]] || { log "$COUNTER counted nothing for $name:"; cat "$tmp/counts" >&2; exit 1; }
  local most
  if [ "$COUNTER" = perf ]; then
    most=$(awk -F, -v r="$requests" '$3 ~ /^syscalls:sys_enter_/ && $1 ~ /^[0-9]+$/ && $1 * 1000 >= r {
        sub("syscalls:sys_enter_", "", $3); printf "%s %.3f\n", $3, $1 / r}' "$tmp/counts" |
      sort -k2 -gr | awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2}')
  else
    most=$(awk -v r="$requests" 'NF >= 5 && $NF != "total" && $NF != "syscall" && $4 ~ /^[0-9]+$/ && $4 * 1000 >= r {
        printf "%s %.3f\n", $NF, $4 / r}' "$tmp/counts" | sort -k2 -gr | awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2}')
  fi
  printf '| %s | %s | %s | %.0f | %s | %.3f | %s |\n' "$name" "$pipeline" "$requests" \
    "$(awk -v r="$requests" -v s="$secs" 'BEGIN {print r / s}')" "$total" \
    "$(awk -v t="$total" -v r="$requests" 'BEGIN {print t / r}')" "${most:-}" >>"$tmp/table"
  ((errs == 0 && status == 0)) || log "$name: $errs socket errors, $status answers of status >= 400"
}

: >"$tmp/table"
for run in "${runs[@]}"; do
  IFS='|' read -r name pipeline cmd <<<"$run"
  log "$name, $pipeline per write: ${DURATION}s, $CONNS connections"
  measure "$name" "$pipeline" "$cmd"
done

echo
echo "## System calls per request: $CONNS connections, ${DURATION}s of wrk each, counted with $COUNTER"
echo
echo "Server on CPU $SERVER_CPU, wrk on CPUs $WRK_CPUS ($wrk_threads threads); 127.0.0.1 only; kernel $(uname -r)."
echo "The calls counted are the server's, over the whole run (every thread), divided by the requests"
echo "wrk completed; the calls one by one are those of at least 0.001 a request."
echo
echo "| server | requests per write | requests | req/s | system calls | per request | per request, one by one |"
echo "|---|---:|---:|---:|---:|---:|---|"
cat "$tmp/table"
