#!/usr/bin/env bash
# Resident memory of lirn under slowhttptest's slow-read attack (-X): many
# clients that ask for a 256 KiB answer and read it slowly through a small
# window. Serves bench/big_answer_server on loopback, samples its VmRSS and
# VmHWM every second while the attack runs and for a minute after, then
# runs the head-only body attack (bench/head_only_bodies.py). Never part of
# the tests.
#
#   bench/slow_read.sh [BUILD_DIR] [CONNECTIONS] [SECONDS]
#
# BUILD_DIR defaults to build/ (a Release build with big_answer_server),
# CONNECTIONS to 4000, SECONDS (the attack's length) to 60. The port comes
# from PORT (18181). Needs slowhttptest (apt-get install slowhttptest).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
connections=${2:-4000}
seconds=${3:-60}
port=${PORT:-18181}
bin=$build/bench/big_answer_server
[ -x "$bin" ] || { echo "slow_read.sh: no $bin (cmake --build $build --target big_answer_server)" >&2; exit 1; }
command -v slowhttptest >/dev/null || { echo "slow_read.sh: slowhttptest is missing" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

"$bin" "$port" $((connections + 1000)) >/dev/null 2>&1 &
server=$!
tmp=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; rm -rf "$tmp"' EXIT
sleep 1

rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server/status"; }
hwm() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server/status"; }
start=$(rss)
echo "start: VmRSS $start kB"

timeout $((seconds + 60)) slowhttptest -X -c "$connections" -r 1000 -l "$seconds" -w 512 -y 1024 \
  -n 5 -z 32 -k 1 -p 5 -u "http://127.0.0.1:$port/big" >"$tmp/slowhttptest.log" 2>&1 &
attack=$!
while kill -0 "$attack" 2>/dev/null; do
  echo "$(date +%s) $(rss) $(hwm)" >>"$tmp/samples"
  sleep 1
done
wait "$attack" || true
sed "s/\x1b\[[0-9;]*m//g" "$tmp/slowhttptest.log" | grep -E "service available|closed|connected|pending" | tail -4 || true
peak=$(hwm)
ended=$(rss)
echo "attack over: peak VmHWM $peak kB, VmRSS $ended kB"
for _ in $(seq 60); do
  echo "$(date +%s) $(rss) $(hwm)" >>"$tmp/samples"
  sleep 1
done
after=$(rss)
echo "a minute after: VmRSS $after kB ($(( (after - start) / 1024 )) MiB above the start)"
echo "largest VmRSS sampled: $(sort -k2 -n "$tmp/samples" | tail -1 | cut -d' ' -f2) kB"

python3 bench/head_only_bodies.py "$port" 500 || true
kill "$server"
wait "$server" 2>/dev/null || true
