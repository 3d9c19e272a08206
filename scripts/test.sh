#!/usr/bin/env bash
# Builds everything and runs every test: once in an optimised build, then
# once more under AddressSanitizer and UndefinedBehaviorSanitizer, and
# finally fuzzes each fuzz target for a bounded time (LIRN_FUZZ_SECONDS,
# 60 by default).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

echo "== build (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DLIRN_SANITIZE=ON -DLIRN_BUILD_BENCH=OFF >/dev/null
cmake --build build-sanitize -j"$jobs"
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j"$jobs"

echo "== fuzzing (libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
fuzz/run_fuzzers.sh "${LIRN_FUZZ_SECONDS:-60}"
