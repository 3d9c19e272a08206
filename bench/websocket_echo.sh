#!/usr/bin/env bash
# WebSocket echo: lirn's examples/ws_echo (/echo) against the floor
# (bench/websocket_floor.c: one thread, epoll, no framework), and with
# UWS_BIN uWebSockets' EchoServer as a third (bench/uwebsockets_echo.sh
# builds it and comes here). Each server runs on one CPU of its own choice
# (the same for all, one server loaded at a time), and bench/websocket_load
# drives it from other CPUs: CONNS connections, each keeping INFLIGHT
# messages in flight, for every size in SIZES. The servers take turns, run
# after run (A B A B ..., ROUNDS each), so a slow minute of this shared
# machine falls on both; each round's ratio is of two neighbouring runs.
# Run by hand; never part of the tests.
#
#   bench/websocket_echo.sh                        # about 3 minutes
#   ROUNDS=5 DURATION=10 bench/websocket_echo.sh
#   SIZES=16 INFLIGHT=1 ROUNDS=1 DURATION=2 bench/websocket_echo.sh   # a quick look
#
# Settings (environment):
#   ROUNDS      runs of each server per scenario (3)   DURATION  seconds per run (5)
#   WARMUP      seconds before counting, each run (1)  CONNS     connections (256)
#   SIZES       message sizes in bytes (16 4096)       INFLIGHT  messages in flight per
#                                                                connection, a list (1 16)
#   OPCODE      binary or text (binary; text has lirn check UTF-8, the floor not)
#   SERVER_CPU  the servers' CPU (the second this process may use)
#   CLIENT_CPUS the client's CPUs, a taskset list (the four after it)
#   CLIENT_THREADS  the client's threads (as many as CLIENT_CPUS has)
#   LIRN_PORT (28301) FLOOR_PORT (28302) UWS_PORT (28303)
#   UWS_BIN     a uWebSockets EchoServer listening on 127.0.0.1:UWS_PORT
#   BUILD_DIR   (build-release): built Release here (ws_echo, websocket_floor,
#               websocket_load) unless it is configured already
#
# It reports messages echoed a second per server (min / median / max over
# the rounds), the ratio lirn / floor (and lirn / uWebSockets) of each
# round's neighbouring runs (min / median / max), the same ratio of
# messages per second of the server's own CPU time, and each server's CPU
# share while counted: near 100 % means the server was the limit. Every
# process started here is stopped by its PID, every wait is bounded, and
# only 127.0.0.1 is ever a target.
set -euo pipefail

ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
CONNS=${CONNS:-256}
SIZES=${SIZES:-16 4096}
INFLIGHT=${INFLIGHT:-1 16}
OPCODE=${OPCODE:-binary}
LIRN_PORT=${LIRN_PORT:-28301}
FLOOR_PORT=${FLOOR_PORT:-28302}
UWS_PORT=${UWS_PORT:-28303}
UWS_BIN=${UWS_BIN:-}
OPEN_CONNS=0  # load_common.sh names it in a scenario this script does not use

root=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build-release}
case $BUILD_DIR in /*) build=$BUILD_DIR ;; *) build=$root/$BUILD_DIR ;; esac

log() { echo "websocket_echo: $*" >&2; }

for v in ROUNDS DURATION WARMUP CONNS LIRN_PORT FLOOR_PORT UWS_PORT; do
  [[ ${!v} =~ ^[0-9]+$ ]] || { log "$v must be a whole number"; exit 2; }
done
((ROUNDS >= 1 && DURATION >= 1 && CONNS >= 1)) || { log "ROUNDS, DURATION and CONNS >= 1"; exit 2; }
for s in $SIZES $INFLIGHT; do
  [[ $s =~ ^[0-9]+$ ]] || { log "SIZES and INFLIGHT are lists of whole numbers"; exit 2; }
done
[[ $OPCODE = binary || $OPCODE = text ]] || { log "OPCODE is binary or text"; exit 2; }
if [ -n "$UWS_BIN" ] && [ ! -x "$UWS_BIN" ]; then
  log "UWS_BIN=$UWS_BIN is not a program (bench/uwebsockets_echo.sh builds one)"; exit 2
fi

. "$root/bench/load_common.sh"

load_cpus
if ((${#cpus[@]} < 3)); then
  log "needs 3 CPUs, one for the server and two for the client; this process may use ${#cpus[*]}"
  exit 1
fi
SERVER_CPU=${SERVER_CPU:-${cpus[1]}}
if [ -z "${CLIENT_CPUS:-}" ]; then
  n=$((${#cpus[@]} - 2 < 4 ? ${#cpus[@]} - 2 : 4))
  CLIENT_CPUS=$(IFS=,; echo "${cpus[*]:2:n}")
fi
if [ -z "${CLIENT_THREADS:-}" ]; then
  CLIENT_THREADS=0
  IFS=, read -ra parts <<<"$CLIENT_CPUS"
  for p in "${parts[@]}"; do
    if [[ $p == *-* ]]; then CLIENT_THREADS=$((CLIENT_THREADS + ${p#*-} - ${p%-*} + 1))
    else CLIENT_THREADS=$((CLIENT_THREADS + 1)); fi
  done
fi

# --- build ------------------------------------------------------------------
if [ ! -f "$build/CMakeCache.txt" ]; then
  log "configuring Release in $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLIRN_BUILD_TESTS=OFF >/dev/null
fi
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" ||
  log "note: $build is not a Release build; the figures will not be lirn's best"
cmake --build "$build" -j4 --target ws_echo websocket_floor websocket_load >/dev/null
load_bin=$build/bench/websocket_load

# --- servers ----------------------------------------------------------------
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
for s in "${servers[@]}"; do log "$s: pid ${pid_of[$s]}, port ${port_of[$s]}, CPU $SERVER_CPU"; done
log "client: $CLIENT_THREADS threads on CPUs $CLIENT_CPUS; $CONNS connections; $OPCODE messages"

# One run: "scenario server round rate cpu% fewest most per-cpu-second" to
# results; the CPU share is the server's in the counted seconds.
run_one() {  # scenario size inflight server round
  local key=$1 size=$2 inflight=$3 s=$4 round=$5 line rate fewest most cpu
  kill -0 "${pid_of[$s]}" 2>/dev/null || { log "$s (pid ${pid_of[$s]}) has exited:"; cat "$tmp/$s.log" >&2; exit 1; }
  if ! SERVER_PID=${pid_of[$s]} timeout $((WARMUP + DURATION + 60)) taskset -c "$CLIENT_CPUS" \
      "$load_bin" "${port_of[$s]}" /echo "$CONNS" "$inflight" "$size" "$DURATION" "$CLIENT_THREADS" \
      "$WARMUP" "$OPCODE" >"$tmp/run" 2>&1; then
    log "$s / $key, round $round failed:"; cat "$tmp/run" >&2; exit 1
  fi
  line=$(grep '^RESULT' "$tmp/run")
  read -r _ rate _ _ fewest most cpu <<<"$line"
  awk -v k="$key" -v s="$s" -v r="$round" -v rate="$rate" -v cpu="$cpu" -v d="$DURATION" \
      -v f="$fewest" -v m="$most" 'BEGIN {
    printf "%s %s %s %s %.0f %s %s %.0f\n", k, s, r, rate, 100 * cpu / d, f, m, (cpu > 0 ? rate * d / cpu : 0)}' >>"$tmp/results"
}

: >"$tmp/results"
keys=()
for inflight in $INFLIGHT; do
  for size in $SIZES; do keys+=("${size}x$inflight"); done
done
runs=$((${#keys[@]} * ROUNDS * ${#servers[@]}))
log "$runs runs of $((WARMUP + DURATION)) s (about $(((runs * (WARMUP + DURATION + 2)) / 60 + 1)) min)"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for key in "${keys[@]}"; do
  size=${key%x*} inflight=${key#*x}
  for ((r = 1; r <= ROUNDS; r++)); do
    for s in "${servers[@]}"; do
      run_one "$key" "$size" "$inflight" "$s" "$r"
      sleep 0.5  # closed connections settle between runs
    done
  done
  log "$key done"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# --- report -----------------------------------------------------------------
field() { awk -v k="$1" -v s="$2" -v c="$3" '$1 == k && $2 == s {print $c}' "$tmp/results"; }
ratios() {  # key a b [column] -> column(a) / column(b) of every round (rate by default)
  awk -v k="$1" -v a="$2" -v b="$3" -v c="${4:-4}" '$1 == k && $2 == a {x[$3] = $c} $1 == k && $2 == b {y[$3] = $c}
    END {for (r in x) if ((r in y) && y[r] > 0) print x[r] / y[r]}' "$tmp/results"
}
range0() { sort -g | awk '{v[NR] = $1} END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "%.0f / %.0f / %.0f", v[1], m, v[NR]}'; }
title() { local size=${1%x*} inflight=${1#*x} what
  what=$( ((size >= 1024 && size % 1024 == 0)) && echo "$((size / 1024)) KiB" || echo "$size B")
  if ((inflight == 1)); then echo "$what, one at a time"; else echo "$what, $inflight in flight"; fi
}

echo
echo "WebSocket echo, $CONNS connections, $OPCODE messages; $ROUNDS rounds of ${DURATION} s (after ${WARMUP} s)"
echo "server CPU $SERVER_CPU, client CPUs $CLIENT_CPUS ($CLIENT_THREADS threads); load average $load_before before, $load_after after"
echo
hdr="| messages | lirn msg/s: min / median / max | floor msg/s | lirn / floor: min / median / max | per server CPU second |"
rule="|---|---:|---:|---:|---:|"
if [ -n "$UWS_BIN" ]; then
  hdr+=" uWebSockets msg/s | lirn / uWebSockets | per server CPU second |"; rule+="---:|---:|---:|"
fi
hdr+=" server CPU % ($(IFS=/; echo "${servers[*]}")) | echoes per connection, fewest / most (lirn) |"
rule+="---:|---:|"
echo "$hdr"; echo "$rule"
for key in "${keys[@]}"; do
  row="| $(title "$key") | $(field "$key" lirn 4 | range0) | $(field "$key" floor 4 | range0)"
  row+=" | $(ratios "$key" lirn floor | spread) | $(ratios "$key" lirn floor 8 | spread) |"
  if [ -n "$UWS_BIN" ]; then
    row+=" $(field "$key" uws 4 | range0) | $(ratios "$key" lirn uws | spread) | $(ratios "$key" lirn uws 8 | spread) |"
  fi
  cpu=()
  for s in "${servers[@]}"; do cpu+=("$(field "$key" "$s" 5 | median)"); done
  row+=" $(IFS=/; echo "${cpu[*]}") | $(field "$key" lirn 6 | sort -g | head -1) / $(field "$key" lirn 7 | sort -g | tail -1) |"
  echo "$row"
done
echo
echo "Per server CPU second: messages echoed per second of the server's own CPU time (user and"
echo "system) in the counted seconds, which leaves out CPU time other work on the machine took from"
echo "it; it matches the plain ratio when the servers ran near 100 %."
