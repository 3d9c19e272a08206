#!/usr/bin/env bash
# Where a WebSocket echo server's time goes besides its own code: system
# calls per echo (receives, sends, epoll_wait), counted on the server with
# perf's tracepoints, and how often the load client's threads were switched
# out per echo (each is a wake-up some send of the server paid for). One
# run per server and message shape, the servers one after the other on the
# same CPU, driven by bench/websocket_load as bench/websocket_echo.sh
# drives them. Run by hand (as root, or where perf may read tracepoints);
# never part of the tests.
#
#   bench/websocket_wakeups.sh                       # lirn and the floor
#   UWS_BIN=build-release/uwebsockets/EchoServer bench/websocket_wakeups.sh
#
# Settings (environment):
#   SHAPES      "SIZE x INFLIGHT" pairs ("16x1 4096x1 16x16 4096x16")
#   DURATION    seconds counted, after WARMUP (2 and 2)
#   CONNS       connections (256)
#   SERVER_CPU  the servers' CPU (the second this process may use)
#   CLIENT_CPUS the client's CPUs, a taskset list (the three after it)
#   LIRN_PORT (28311) FLOOR_PORT (28312) UWS_PORT (28303, where
#               bench/uwebsockets_echo.sh builds it to listen)
#   UWS_BIN     a uWebSockets EchoServer listening on 127.0.0.1:UWS_PORT
#   BUILD_DIR   (build-release), built Release as websocket_echo.sh builds it
#
# Every process started here is stopped by its PID, every run is bounded,
# and only 127.0.0.1 is ever a target.
set -euo pipefail

SHAPES=${SHAPES:-16x1 4096x1 16x16 4096x16}
DURATION=${DURATION:-2}
WARMUP=${WARMUP:-2}
CONNS=${CONNS:-256}
LIRN_PORT=${LIRN_PORT:-28311}
FLOOR_PORT=${FLOOR_PORT:-28312}
UWS_PORT=${UWS_PORT:-28303}
UWS_BIN=${UWS_BIN:-}
OPEN_CONNS=0 # load_common.sh names it in a scenario this script does not use

root=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build-release}
case $BUILD_DIR in /*) build=$BUILD_DIR ;; *) build=$root/$BUILD_DIR ;; esac

log() { echo "websocket_wakeups: $*" >&2; }

for v in DURATION WARMUP CONNS LIRN_PORT FLOOR_PORT UWS_PORT; do
  [[ ${!v} =~ ^[0-9]+$ ]] && ((${!v} >= 1)) || { log "$v must be a whole number, at least 1"; exit 2; }
done
for s in $SHAPES; do
  [[ $s =~ ^[0-9]+x[0-9]+$ ]] || { log "SHAPES is a list of SIZExINFLIGHT, such as 16x1 (not $s)"; exit 2; }
done
if [ -n "$UWS_BIN" ] && [ ! -x "$UWS_BIN" ]; then
  log "UWS_BIN=$UWS_BIN is not a program (bench/uwebsockets_echo.sh builds one)"; exit 2
fi
command -v perf >/dev/null 2>&1 || { log "perf is not installed (apt-get install linux-perf)"; exit 1; }
perf stat -e raw_syscalls:sys_enter -o /dev/null -- true 2>/dev/null ||
  { log "perf cannot count the tracepoint raw_syscalls:sys_enter here: run as root"; exit 1; }

. "$root/bench/load_common.sh"

load_cpus
((${#cpus[@]} >= 3)) || { log "needs 3 CPUs, one for the server and two for the client"; exit 1; }
SERVER_CPU=${SERVER_CPU:-${cpus[1]}}
if [ -z "${CLIENT_CPUS:-}" ]; then
  n=$((${#cpus[@]} - 2 < 3 ? ${#cpus[@]} - 2 : 3))
  CLIENT_CPUS=$(IFS=,; echo "${cpus[*]:2:n}")
fi
threads=0
IFS=, read -ra parts <<<"$CLIENT_CPUS"
for p in "${parts[@]}"; do
  if [[ $p == *-* ]]; then threads=$((threads + ${p#*-} - ${p%-*} + 1)); else threads=$((threads + 1)); fi
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  log "configuring Release in $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLIRN_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j4 --target ws_echo websocket_floor websocket_load >/dev/null

load_begin
declare -A pid_of port_of cpu_of
servers=(lirn floor)
port_of[lirn]=$LIRN_PORT port_of[floor]=$FLOOR_PORT port_of[uws]=$UWS_PORT
[ -z "$UWS_BIN" ] || servers+=(uws)
for s in "${servers[@]}"; do
  cpu_of[$s]=$SERVER_CPU
  if port_busy "${port_of[$s]}"; then
    log "port ${port_of[$s]} ($s) is already in use; stop what listens there or choose another (LIRN_PORT, FLOOR_PORT, UWS_PORT)"
    exit 1
  fi
done
start_server lirn "$build/examples/ws_echo" "$LIRN_PORT"
start_server floor "$build/bench/websocket_floor" "$FLOOR_PORT"
[ -z "$UWS_BIN" ] || start_server uws "$UWS_BIN"

count=(raw_syscalls:sys_enter syscalls:sys_enter_recvfrom syscalls:sys_enter_read
  syscalls:sys_enter_sendto syscalls:sys_enter_write syscalls:sys_enter_epoll_wait)
events=$(IFS=,; echo "${count[*]}")
# perf stat's figure for one event in its output file, commas taken out.
figure() { awk -v e="$2" '$2 == e {gsub(",", "", $1); print $1; exit}' "$1"; }

echo "server CPU $SERVER_CPU, client CPUs $CLIENT_CPUS ($threads threads), $CONNS connections;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| server | messages | echoes/s | system calls / echo | receives | sends | epoll_wait | client switches / echo |"
echo "|---|---|---:|---:|---:|---:|---:|---:|"
for shape in $SHAPES; do
  size=${shape%x*} inflight=${shape#*x}
  for s in "${servers[@]}"; do
    # websocket_load bounds its own run (WARMUP + its seconds); taskset
    # becomes it, so $! is the client whose threads are counted.
    SERVER_PID=${pid_of[$s]} taskset -c "$CLIENT_CPUS" \
      "$build/bench/websocket_load" "${port_of[$s]}" /echo "$CONNS" "$inflight" "$size" \
      "$((DURATION + 1))" "$threads" "$WARMUP" binary >"$tmp/run" 2>&1 &
    client=$!
    sleep "$WARMUP"
    # The client's threads and the server counted over the same DURATION seconds.
    perf stat -e context-switches -p "$client" -o "$tmp/client" -- sleep "$DURATION" &
    counter=$!
    perf stat -e "$events" -p "${pid_of[$s]}" -o "$tmp/server" -- sleep "$DURATION"
    wait "$counter"
    wait "$client" || { log "$s / $shape failed:"; cat "$tmp/run" >&2; exit 1; }
    rate=$(awk '/^RESULT/ {print $2}' "$tmp/run")
    echoes=$(awk -v r="$rate" -v d="$DURATION" 'BEGIN {print r * d}')
    per() { awk -v n="$1" -v e="$echoes" 'BEGIN {printf "%.3f", (e > 0 ? n / e : 0)}'; }
    calls=$(figure "$tmp/server" raw_syscalls:sys_enter)
    receives=$(($(figure "$tmp/server" syscalls:sys_enter_recvfrom) + $(figure "$tmp/server" syscalls:sys_enter_read)))
    sends=$(($(figure "$tmp/server" syscalls:sys_enter_sendto) + $(figure "$tmp/server" syscalls:sys_enter_write)))
    waits=$(figure "$tmp/server" syscalls:sys_enter_epoll_wait)
    switches=$(figure "$tmp/client" context-switches)
    echo "| $s | $size B, $inflight in flight | $rate | $(per "$calls") | $(per "$receives") | $(per "$sends") | $(per "$waits") | $(per "$switches") |"
    sleep 0.5 # closed connections settle between runs
  done
done
echo
echo "Echoes per second are the client's over its whole counted run; the counts are of the DURATION"
echo "seconds inside it, divided by that rate times DURATION. Each client switch is a wake-up of one"
echo "of its threads, paid by the send that found it asleep."
