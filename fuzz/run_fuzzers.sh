#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer, then fuzzes each for a bounded time, all at
# once. New inputs go to a temporary folder, not into the repository's seed
# corpus. A crash fails the run and names the input that caused it: copy it
# into fuzz/corpus/<target>/ as a regression case.
#
# Usage: fuzz/run_fuzzers.sh [seconds per target, default 60]
#        fuzz/run_fuzzers.sh --build-only   (builds the targets, fuzzes nothing)
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=false
if [ "${1:-}" = --build-only ]; then
  build_only=true
  shift
fi
seconds=${1:-60}
targets=(request_parser_fuzzer target_fuzzer router_fuzzer connection_fuzzer websocket_reader_fuzzer
  tls_session_fuzzer)

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is not installed; skipping the fuzzing runs (scripts/setup.sh installs it)"
  exit 0
fi

build=build-fuzz
# -O2 with line tables only for debug information: a crash's report still
# names file and line, for less compile work than -g's full information.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DLIRN_FUZZ=ON -DLIRN_SANITIZE=ON -DLIRN_BUILD_TESTS=OFF -DLIRN_BUILD_PROGRAMS=OFF \
  -DLIRN_BUILD_BENCH=OFF -DLIRN_BUILD_EXAMPLES=OFF -DLIRN_INSTALL=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
if $build_only; then
  echo "fuzz: ${targets[*]} built in $build"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/new" "$work/$t/artifacts"
  # -rss_limit_mb and -timeout turn a blow-up or a hang into a reported failure.
  # -max_len reaches past the 8 KiB request region into bodies that leave it
  # (the default cap is 4 KiB).
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=32768 -print_final_stats=1 \
    -artifact_prefix="$work/$t/artifacts/" "$work/$t/new" "fuzz/corpus/$t" \
    >"$work/$t/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t/log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz: $t: $runs executions in ${seconds} s, nothing found"
  else
    failed=1
    echo "fuzz: $t FAILED; the input that broke it:"
    ls "$work/$t/artifacts/"
    mkdir -p fuzz/artifacts && cp "$work/$t/artifacts/"* fuzz/artifacts/ 2>/dev/null || true
    tail -n 40 "$work/$t/log"
  fi
done
[ "$failed" -eq 0 ] || { echo "fuzz: crashing inputs copied to fuzz/artifacts/"; exit 1; }
