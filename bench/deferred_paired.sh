#!/usr/bin/env bash
# /api/health answered at once against answered through a Reply, each on
# one loop of its own (bench/deferred_server.cpp): completed on another
# thread (thread hop and wake-up included), or on the loop itself by
# post() or by a 0 ms timer. The four servers are loaded by wrk at the same
# time, so whatever slows this shared machine during a round slows them
# alike; each round moves every server to the next lane (a CPU for the
# server, one for its wrk), so after as many rounds as servers each had
# every lane once. Prints each round's requests per second, and each way's
# ratio to direct per round, its mean and its spread. Run by hand; never
# part of the tests. Only 127.0.0.1; every process is stopped by its PID.
#
#   bench/deferred_paired.sh [BUILD_DIR, default build-rel]
#
# Settings (environment): ROUNDS (4), DURATION seconds per run (4),
# CONNECTIONS per wrk (64), CPUS: 8 CPUs, server and wrk of each lane in
# turn ("7 8 9 10 11 12 13 14"), PORT the first of four ports (27431).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
bin=$build/bench/deferred_server
rounds=${ROUNDS:-4}
duration=${DURATION:-4}
connections=${CONNECTIONS:-64}
read -r -a cpus <<<"${CPUS:-7 8 9 10 11 12 13 14}"
first_port=${PORT:-27431}
ways=(direct thread post timer)
[ -x "$bin" ] || { echo "deferred_paired.sh: no $bin: cmake --build $build --target deferred_server" >&2; exit 1; }
command -v wrk >/dev/null || { echo "deferred_paired.sh: wrk is missing (apt-get install wrk)" >&2; exit 1; }
[ ${#cpus[@]} -ge 8 ] || { echo "deferred_paired.sh: CPUS needs 8 CPUs (4 lanes of server and wrk)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

for i in 0 1 2 3; do
  port=$((first_port + i))
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "deferred_paired.sh: port $port is taken; set PORT to another first port" >&2
    exit 1
  fi
done

# CPU time a process has used, all its threads, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)

declare -A rate  # way,round -> requests/s
declare -A cost  # way,round -> server CPU microseconds per request
for ((r = 0; r < rounds; r++)); do
  pids=()
  for i in 0 1 2 3; do
    way=${ways[$i]}
    lane=$(((i + r) % 4))
    taskset -c "${cpus[$((2 * lane))]}" "$bin" "$way" $((first_port + i)) >"$tmp/$way.server" 2>&1 &
    pids+=($!)
  done
  for i in 0 1 2 3; do
    port=$((first_port + i))
    for _ in $(seq 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
      sleep 0.05
    done
  done
  declare -A cpu_before
  for i in 0 1 2 3; do cpu_before[$i]=$(cpu_ticks "${pids[$i]}"); done
  wrks=()
  for i in 0 1 2 3; do
    way=${ways[$i]}
    lane=$(((i + r) % 4))
    timeout $((duration + 20)) taskset -c "${cpus[$((2 * lane + 1))]}" \
      wrk -t1 -c"$connections" -d"${duration}s" "http://127.0.0.1:$((first_port + i))/api/health" \
      >"$tmp/$way.wrk" 2>&1 &
    wrks+=($!)
  done
  for pid in "${wrks[@]}"; do wait "$pid" || true; done  # a failed run is named below
  declare -A cpu_used
  for i in 0 1 2 3; do cpu_used[$i]=$(($(cpu_ticks "${pids[$i]}") - cpu_before[$i])); done
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  line="round $((r + 1)):"
  for i in 0 1 2 3; do
    way=${ways[$i]}
    value=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/$way.wrk")
    if [ -z "$value" ] || grep -q "Non-2xx\|Socket errors" "$tmp/$way.wrk"; then
      echo "deferred_paired.sh: the $way run failed:" >&2
      cat "$tmp/$way.wrk" "$tmp/$way.server" >&2
      exit 1
    fi
    rate[$way,$r]=$value
    cost[$way,$r]=$(awk -v t="${cpu_used[$i]}" -v hz="$ticks" -v rps="$value" -v d="$duration" \
      'BEGIN {printf "%.3f", t / hz * 1e6 / (rps * d)}')
    line+=$(printf ' %s %.0f/s (%s us CPU each)' "$way" "$value" "${cost[$way,$r]}")
  done
  echo "$line"
done

# Two figures per way: requests per second against direct's, in the same
# round; and direct's server CPU per request against this way's, what the
# rate would be if the loop alone were the limit (on a busy machine the
# CPUs are shared, and the second is the steadier).
summary() {  # way, "rate" or "cost"
  local way=$1 kind=$2 ratios=()
  for ((r = 0; r < rounds; r++)); do
    if [ "$kind" = rate ]; then
      ratios+=("$(awk -v a="${rate[$way,$r]}" -v b="${rate[direct,$r]}" 'BEGIN {printf "%.3f", a / b}')")
    else
      ratios+=("$(awk -v a="${cost[direct,$r]}" -v b="${cost[$way,$r]}" 'BEGIN {printf "%.3f", a / b}')")
    fi
  done
  printf '%s\n' "${ratios[@]}" | awk -v way="$way" -v kind="$kind" '
    { v[NR] = $1; s += $1; if (NR == 1 || $1 < lo) lo = $1; if (NR == 1 || $1 > hi) hi = $1 }
    END {
      label = kind == "rate" ? "requests/s" : "by CPU per request"
      line = sprintf("%-6s / direct, %s: mean %.3f, spread %.3f to %.3f; rounds", way, label,
                     s / NR, lo, hi)
      for (i = 1; i <= NR; i++) line = line " " v[i]
      print line
    }'
}
for way in thread post timer; do
  summary "$way" rate
  summary "$way" cost
done
