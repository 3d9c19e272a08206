#!/usr/bin/env bash
# Instructions per request of request_bench's benchmarks, counted by
# callgrind: each benchmark runs twice, N1 and N2 iterations, and the
# difference of the two totals over N2 - N1 iterations (over as many
# requests as one iteration answers) cancels start-up and warm-up.
#
#   bench/instructions.sh [BUILD_DIR] [BENCHMARK ...]
#
# BUILD_DIR defaults to build/; the benchmarks to BM_Health,
# BM_HealthPipelined16 (16 requests an iteration), BM_UserFreshId and
# BM_NotFound. N1 and N2 come from the environment (20000 and 120000);
# BENCH names another benchmark program of the build (method_answers_bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
benches=("$@")
[ ${#benches[@]} -gt 0 ] || benches=(BM_Health BM_HealthPipelined16 BM_UserFreshId BM_NotFound)
bin=$build/bench/${BENCH:-request_bench}
if [ ! -x "$bin" ]; then
  echo "instructions.sh: no $bin: build the benchmarks first (cmake --build $build --target ${BENCH:-request_bench})" >&2
  exit 1
fi
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind is missing (apt-get install valgrind)" >&2; exit 1; }
n1=${N1:-20000}
n2=${N2:-120000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

total() {  # benchmark, iterations -> instructions of the whole run
  LIRN_BENCH_ITERATIONS=$2 valgrind --tool=callgrind --callgrind-out-file="$tmp/out" \
    "$bin" --benchmark_filter="^$1(/iterations:[0-9]+)?\$" >/dev/null 2>"$tmp/log" ||
    { echo "instructions.sh: $1 failed under callgrind:" >&2; cat "$tmp/log" >&2; exit 1; }
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$tmp/out"
}

for b in "${benches[@]}"; do
  per=1
  [ "$b" = BM_HealthPipelined16 ] && per=16
  a=$(total "$b" "$n1")
  c=$(total "$b" "$n2")
  echo "$b: $(( (c - a) / ((n2 - n1) * per) )) instructions per request"
done
