#!/usr/bin/env bash
# The epoll floor (bench/floor_server.c) against the io_uring floor
# (bench/floor_uring.c): what an io_uring event loop can gain, at most, over
# epoll on this kernel. Each server serves on the same one CPU, wrk drives
# it from other CPUs, and the runs alternate, A B A B ..., every server
# once a round, so that a slow minute of this shared machine falls on both.
# Run by hand from anywhere; never part of the tests.
#
#   bench/uring_floor.sh                        # 3 rounds of 5 s, 4 scenarios: about 2 minutes
#   ROUNDS=5 SCENARIOS=pipeline64 bench/uring_floor.sh
#   bench/uring_floor.sh "lirn=build-release/bench/threaded_server {port} 1 4096"
#   bench/uring_floor.sh "lirn-epoll=build-release/bench/threaded_server {port} 1" \
#                        "lirn-uring=env LIRN_POLLER=uring build-release/bench/threaded_server {port} 1"
#
# Arguments: more servers to put beside the two floors in the same rounds,
# each NAME=COMMAND, the command's words split at spaces, {port} standing
# for the port it must serve 127.0.0.1 on (an environment setting goes in
# with `env`). It must answer GET /api/health with 200; runs are compared
# with the epoll floor's of the same round.
#
# Settings (environment):
#   DURATION     seconds per wrk run (5)     ROUNDS  rounds (3, at least 3)
#   WARMUP       seconds of warm-up per server and scenario, not counted (1)
#   SCENARIOS    names separated by commas or spaces, or "all" (all):
#                health64 health256 (GET /api/health, 64 and 256 connections),
#                pipeline64 pipeline256 (16 pipelined GET /api/health in
#                every write, 64 and 256 connections)
#   SERVER_CPU   the CPU every server runs on (the first this script may use)
#   WRK_CPUS     the CPUs wrk runs on, a thread each (the next 4: "3,4,5,6")
#   BASE_PORT    the servers serve BASE_PORT, BASE_PORT + 1, ... (24180)
#   BUILD_DIR    the Release build of the floors (build-release)
#   RESULTS      a file to keep every run's figures in: round, scenario,
#                server, req/s, p50, p99, socket errors, status >= 400, CPU %
#
# Everything talks to 127.0.0.1 only, every wrk run is bounded, and only
# processes started here are stopped, by their PIDs.
set -euo pipefail

DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
WARMUP=${WARMUP:-1}
SCENARIOS=${SCENARIOS:-all}
BASE_PORT=${BASE_PORT:-24180}
OPEN_CONNS=0 # load_common.sh's open10k, not used here

root=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build-release}
case $BUILD_DIR in /*) build=$BUILD_DIR ;; *) build=$root/$BUILD_DIR ;; esac

log() { echo "uring_floor: $*" >&2; }
for v in DURATION ROUNDS WARMUP BASE_PORT; do
  [[ ${!v} =~ ^[0-9]+$ ]] || { log "$v must be a whole number"; exit 2; }
done
((DURATION >= 1 && ROUNDS >= 3)) || { log "DURATION must be at least 1 and ROUNDS at least 3"; exit 2; }

. "$root/bench/load_common.sh"

# name | connections | wrk script
all_keys=(health64 health256 pipeline64 pipeline256)
declare -A scenario_of=(
  [health64]="GET /api/health, 64 conns|64|report"
  [health256]="GET /api/health, 256 conns|256|report"
  [pipeline64]="16 pipelined GET /api/health per write, 64 conns|64|pipeline"
  [pipeline256]="16 pipelined GET /api/health per write, 256 conns|256|pipeline"
)
keys=()
if [ "$SCENARIOS" = all ]; then
  keys=("${all_keys[@]}")
else
  for want in ${SCENARIOS//,/ }; do
    [ -n "${scenario_of[$want]:-}" ] || { log "unknown scenario '$want'; known: ${all_keys[*]}"; exit 2; }
    keys+=("$want")
  done
fi

# --- servers and CPUs -----------------------------------------------------
declare -A cpu_of port_of pid_of command_of
servers=(epoll-floor uring-floor)
for arg in "$@"; do
  name=${arg%%=*} cmd=${arg#*=}
  if [ "$name" = "$arg" ] || [[ ! $name =~ ^[A-Za-z0-9_.-]+$ ]] || [[ $cmd != *"{port}"* ]]; then
    log "'$arg': a server is NAME=COMMAND, the name of letters, digits, '.', '_' and '-', the command with {port}"
    exit 2
  fi
  [ -z "${command_of[$name]:-}" ] && [ "$name" != epoll-floor ] && [ "$name" != uring-floor ] ||
    { log "the server name '$name' is taken twice"; exit 2; }
  servers+=("$name")
  command_of[$name]=$cmd
done

load_cpus
((${#cpus[@]} >= 2)) || { log "needs at least two CPUs (one for the servers, one for wrk)"; exit 1; }
SERVER_CPU=${SERVER_CPU:-${cpus[0]}}
if [ -z "${WRK_CPUS:-}" ]; then
  rest=("${cpus[@]:1:4}")
  WRK_CPUS=$(IFS=,; echo "${rest[*]}")
fi
IFS=, read -ra wrk_list <<<"$WRK_CPUS"
for c in "${wrk_list[@]}"; do
  [ "$c" != "$SERVER_CPU" ] || { log "WRK_CPUS ($WRK_CPUS) must not hold SERVER_CPU ($SERVER_CPU)"; exit 2; }
done
wrk_threads=${#wrk_list[@]}

command -v wrk >/dev/null 2>&1 || { log "wrk is not installed: apt-get install wrk"; exit 1; }
log "building Release in $build"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$build/uring-configure.log" 2>&1 ||
  { cat "$build/uring-configure.log" >&2; exit 1; }
cmake --build "$build" -j4 --target floor_server >/dev/null
if ! cmake --build "$build" -j4 --target floor_uring >/dev/null 2>&1; then
  log "bench/floor_uring was not built: it needs liburing (scripts/setup.sh installs liburing-dev)"
  exit 1
fi
command_of[epoll-floor]="$build/bench/floor_server {port}"
command_of[uring-floor]="$build/bench/floor_uring {port}"

i=0
for s in "${servers[@]}"; do
  port_of[$s]=$((BASE_PORT + i))
  cpu_of[$s]=$SERVER_CPU
  i=$((i + 1))
  if port_busy "${port_of[$s]}"; then
    log "port ${port_of[$s]} ($s) is already in use; stop what listens there or choose another BASE_PORT"
    exit 1
  fi
done

load_begin
write_wrk_scripts
for s in "${servers[@]}"; do
  read -ra words <<<"${command_of[$s]//\{port\}/${port_of[$s]}}"
  start_server "$s" "${words[@]}"
done

# One wrk run; appends "round scenario server rps p50 p99 errors status cpu%" to results.
run_wrk() {
  local round=$1 key=$2 server=$3 secs=$4 conns script out t0 t1 w0 w1 line
  IFS='|' read -r _ conns script <<<"${scenario_of[$key]}"
  t0=$(cpu_ticks "${pid_of[$server]}"); w0=$(date +%s%N)
  out=$(timeout $((secs + 30)) taskset -c "$WRK_CPUS" \
    wrk -t"$wrk_threads" -c"$conns" -d"${secs}s" -s "$tmp/$script.lua" \
    "http://127.0.0.1:${port_of[$server]}/api/health" 2>&1) || true
  t1=$(cpu_ticks "${pid_of[$server]}"); w1=$(date +%s%N)
  line=$(grep '^RESULT' <<<"$out" || true)
  if [ -z "$line" ]; then
    log "wrk gave no result for $server / $key:"; echo "$out" >&2
    line="RESULT 0 0 0 -1 0"
  fi
  [ "$round" != warmup ] || return 0
  read -r _ rps p50 p99 errs status <<<"$line"
  echo "$round $key $server $rps $p50 $p99 $errs $status $(((t1 - t0) * 100 * 1000000000 / (clk_tck * (w1 - w0))))" >>"$tmp/results"
}
field() { awk -v k="$1" -v s="$2" -v c="$3" '$2 == k && $3 == s {print $c}' "$tmp/results"; }
ratios() {  # scenario server-a server-b -> rps(a) / rps(b) of every round
  awk -v k="$1" -v a="$2" -v b="$3" '$2 == k && $3 == a {x[$1] = $4} $2 == k && $3 == b {y[$1] = $4}
    END {for (r in x) if (y[r] > 0) print x[r] / y[r]}' "$tmp/results"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
: >"$tmp/results"
for key in "${keys[@]}"; do
  if ((WARMUP > 0)); then
    for s in "${servers[@]}"; do run_wrk warmup "$key" "$s" "$WARMUP"; done
  fi
  for ((r = 1; r <= ROUNDS; r++)); do
    for s in "${servers[@]}"; do
      log "round $r/$ROUNDS, ${scenario_of[$key]%%|*}: $s"
      run_wrk "$r" "$key" "$s" "$DURATION"
    done
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
[ -z "${RESULTS:-}" ] || cp "$tmp/results" "$RESULTS"

echo
echo "## The floors on epoll and on io_uring: $ROUNDS rounds x ${DURATION}s, runs alternating"
echo
echo "Every server on CPU $SERVER_CPU, wrk on CPUs $WRK_CPUS ($wrk_threads threads); 127.0.0.1 only;"
echo "kernel $(uname -r). The io_uring floor's ring: $(grep -m1 'ring with' "$tmp/uring-floor.log" | sed 's/.*ring with //')."
echo "Load average (1, 5, 15 min) before: $load_before; after: $load_after; ${#cpus[@]} CPUs."
echo "A ratio is of one round's runs, the server's against a floor's, one after the other."
for s in "${servers[@]:2}"; do echo "$s: ${command_of[$s]}"; done
echo
echo "| scenario | server | req/s: min / median / max | / epoll floor: min / median / max | / io_uring floor: min / median / max | server CPU % | p50 / p99 | socket errors | status >= 400 |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
for key in "${keys[@]}"; do
  for s in "${servers[@]}"; do
    if [ "$s" = epoll-floor ]; then ratio="1"; else ratio=$(ratios "$key" "$s" epoll-floor | spread); fi
    if [ "$s" = uring-floor ]; then ratio_uring="1"; else ratio_uring=$(ratios "$key" "$s" uring-floor | spread); fi
    echo "| ${scenario_of[$key]%%|*} | $s | $(field "$key" "$s" 4 | awk '{printf "%.0f\n", $1}' | spread | sed 's/\.00//g')" \
         "| $ratio | $ratio_uring | $(field "$key" "$s" 9 | median) | $(lat "$(field "$key" "$s" 5 | median)") / $(lat "$(field "$key" "$s" 6 | median)")" \
         "| $(field "$key" "$s" 7 | awk '{t += $1} END {print t + 0}') | $(field "$key" "$s" 8 | awk '{t += $1} END {print t + 0}') |"
  done
done
echo
echo "Server CPU near 100 % means the server was the limit; well below means wrk or the kernel was."
# A server short of its CPU waited: for wrk, or for other work sharing its
# CPU, and then the runs measure the machine more than the servers.
short=$(awk '$9 < 90 {print $3}' "$tmp/results" | sort -u | paste -sd, - | sed 's/,/, /g')
if [ -n "$short" ]; then
  echo "Runs below 90 % server CPU ($short): the server waited, for wrk or for other work on"
  echo "CPU $SERVER_CPU (see the load average); such req/s say more about the machine than the servers."
fi
echo "Pipelined latency is per batch of 16, and wrk reports no p99 there (n/a)."
