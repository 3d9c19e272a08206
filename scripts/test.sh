#!/usr/bin/env bash
# Builds everything and runs every test: once in an optimised build, then
# the event-loop, mailbox, timer, connection, poller and wire tests once
# more against the poll(2) backend (LIRN_POLLER=poll), then everything
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the tests
# that serve on several threads under ThreadSanitizer, and finally fuzzes
# each fuzz target for a bounded time (LIRN_FUZZ_SECONDS, 60 by default).
# The last line sums up all of it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)
log=$(mktemp)
trap 'rm -f "$log"' EXIT

echo "== format"
# The tree keeps its .clang-format: a file that does not is named here. The
# files are the checkout's tracked ones; outside a git checkout (an unpacked
# archive), those the folder holds, less build folders. A check that cannot
# run says so: it is never left out in silence.
if ! command -v clang-format >/dev/null 2>&1; then
  echo "format: SKIPPED: clang-format is not installed (scripts/setup.sh installs it; or apt-get install clang-format)"
else
  if command -v git >/dev/null 2>&1 && git rev-parse --git-dir >/dev/null 2>&1; then
    git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror
  else
    echo "format: not a git checkout (or no git): checking the files of the folder, build folders left out"
    find . \( -path './build*' -o -path './.git' \) -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) \
      -print0 | xargs -0 clang-format --dry-run --Werror
  fi
  echo "format: every C and C++ file as .clang-format has it"
fi

echo "== build (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs" | tee -a "$log"

echo "== build (RelWithDebInfo, poll backend)"
cmake -S . -B build-poll -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIRN_POLLER=poll -DLIRN_BUILD_BENCH=OFF \
  -DLIRN_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-poll -j"$jobs"
echo "== event-loop, mailbox, timer, connection, poller and wire tests on the poll backend"
ctest --test-dir build-poll --output-on-failure -j"$jobs" -R '^(EventLoop|Connection|Poller|Served|Mailbox|TimerWheel|StaticFiles|FileSegment)[A-Za-z]*\.|^wire\.' |
  tee -a "$log"

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DLIRN_SANITIZE=ON -DLIRN_BUILD_BENCH=OFF \
  -DLIRN_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-sanitize -j"$jobs"
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j"$jobs" | tee -a "$log"

echo "== build (ThreadSanitizer)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIRN_TSAN=ON -DLIRN_BUILD_BENCH=OFF \
  -DLIRN_BUILD_EXAMPLES=OFF >/dev/null
# Only what the tests below run.
cmake --build build-tsan -j"$jobs" --target lirn_unit_tests threaded_fixture_server fixture_wire_test \
  hostile_test lb_app load_balancer_test
echo "== event-loop, mailbox, timer, connection, serving and threaded wire tests (load balancer too) under ThreadSanitizer"
# A race ends the process at once (exit status 66): the unit test fails, and
# the wire tests see the server end otherwise than SIGTERM asks.
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" \
  -R '^(EventLoop|Connection|Served|ServerSettings|Mailbox|TimerWheel|StaticFiles|FileSegment|WebSocketServed)[A-Za-z]*\.|^wire\.threaded\.' | tee -a "$log"

echo "== fuzzing (libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
fuzz/run_fuzzers.sh "${LIRN_FUZZ_SECONDS:-60}" | tee -a "$log"

# ctest and the fuzz runs fail the script above on any failure (pipefail),
# so reaching this line means everything passed.
total=0
for n in $(sed -n 's/.*tests failed out of \([0-9]*\)$/\1/p' "$log"); do total=$((total + n)); done
fuzzed=$(grep -c '^fuzz: .*nothing found$' "$log" || true)
echo "all: $((total + fuzzed)) passed, 0 failed"
