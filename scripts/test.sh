#!/usr/bin/env bash
# Builds everything and runs every test: once in an optimised build, then
# the event-loop, mailbox, timer, connection, poller and wire tests once
# more against the poll(2) backend (LIRN_POLLER=poll) and once more against
# the io_uring backend (LIRN_POLLER=uring), then everything
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the tests
# that serve on several threads under ThreadSanitizer (on io_uring and on
# epoll, from one build), and finally fuzzes
# each fuzz target for a bounded time (LIRN_FUZZ_SECONDS, 60 by default).
# The sanitizer builds compile behind the tests before their own, and a
# compiler cache (ccache) lets the poll and io_uring builds take the first
# build's objects. The last line sums up all of it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)
# The tests wait more than they compute (for answers, time-outs, other
# processes): a few more at once than there are cores keeps the cores busy.
test_jobs=$((jobs + 2))
log=$(mktemp)
behind_logs=$(mktemp -d)

# Builds started at the lowest priority while tests run: the tests spend
# most of their time waiting (for answers, time-outs, other processes), and
# the compiler takes the cores they leave idle without slowing them down.
# behind NAME COMMAND... starts one; join_behind NAME waits for it and shows what
# it wrote, and a failed one ends the run there.
declare -A behind_pids=()
behind() {
  local name=$1
  shift
  # A process group of its own, so that an ended run ends the build too.
  setsid -w nice -n 19 "$@" >"$behind_logs/$name.log" 2>&1 &
  behind_pids[$name]=$!
}
join_behind() {
  local name=$1 status=0
  wait "${behind_pids[$name]}" || status=$?
  unset "behind_pids[$name]"
  cat "$behind_logs/$name.log"
  if [ "$status" -ne 0 ]; then
    echo "$name failed (exit status $status): its output is above"
    exit "$status"
  fi
}
stop_builds() {
  # The group once the build has its own; the process itself before that.
  for pid in "${behind_pids[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  rm -rf "$log" "$behind_logs"
}
trap stop_builds EXIT

# A compiler cache: the poll backend's build compiles the same sources with
# the same flags as the first build, but for one file, and takes the first
# build's objects instead (NOHASHDIR: the -g of RelWithDebInfo would
# otherwise make every build folder's objects its own). A run after a change
# compiles only what the change touched, in every configuration.
cache=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR=${CCACHE_DIR:-$PWD/build-ccache} CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-4G}
  # Depend mode: a miss takes the headers from the compiler's own -MD list
  # (CMake asks for one) instead of running the preprocessor once more
  # first, about a tenth of every build's compile work where the cache is
  # empty; hits are found as before.
  export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
  cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  echo "build: ccache is not installed: each configuration compiles everything (scripts/setup.sh installs it)"
fi

# Each stage's heading says how long the run has taken so far (seconds
# since the start): the gap between two headings is what a stage costs.
stage() { echo "== [${SECONDS} s] $*"; }

# The optimised builds (the first, the poll backend's, ThreadSanitizer's)
# compile RelWithDebInfo's code, -O2, with line tables only for debug
# information (-g1): the same instructions (-g never changes them), and
# sanitizer reports and backtraces still name file and line, for about a
# quarter less compile time than -g's full variable and type information.
optimised=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

stage "format"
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

stage "build (RelWithDebInfo)"
cmake -S . -B build "${optimised[@]}" "${cache[@]}" >/dev/null
cmake --build build -j"$jobs"

stage "build (AddressSanitizer + UndefinedBehaviorSanitizer), behind the tests until its own tests run"
# Debug's -O0 with line tables only (-g1), as the optimised builds have:
# every report still names file and line, for less compile work than -g.
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DLIRN_SANITIZE=ON -DLIRN_BUILD_BENCH=OFF -DLIRN_BUILD_EXAMPLES=OFF "${cache[@]}" >/dev/null
behind build-sanitize cmake --build build-sanitize -j"$jobs"

stage "tests"
ctest --test-dir build --output-on-failure -j"$test_jobs" | tee -a "$log"

stage "build (RelWithDebInfo, poll backend)"
cmake -S . -B build-poll "${optimised[@]}" -DLIRN_POLLER=poll -DLIRN_BUILD_BENCH=OFF \
  -DLIRN_BUILD_EXAMPLES=OFF "${cache[@]}" >/dev/null
cmake --build build-poll -j"$jobs"
stage "event-loop, mailbox, timer, connection, poller and wire tests on the poll backend"
ctest --test-dir build-poll --output-on-failure -j"$test_jobs" \
  -R '^(EventLoop|Connection|Poller|Served|Mailbox|TimerWheel|StaticFiles|FileSegment)[A-Za-z]*\.|^wire\.' |
  tee -a "$log"

stage "build (RelWithDebInfo, io_uring backend)"
# The same sources as the first build but for the backend's files: ccache
# takes the rest from it.
cmake -S . -B build-uring "${optimised[@]}" -DLIRN_POLLER=uring -DLIRN_BUILD_BENCH=OFF \
  -DLIRN_BUILD_EXAMPLES=OFF "${cache[@]}" >/dev/null
cmake --build build-uring -j"$jobs"
stage "event-loop, mailbox, timer, connection, poller and wire tests on the io_uring backend"
# listen(":port") (the fixture of the wire tests), the loops the unit tests
# make and the served tests' listen(settings) (served_support.h's
# on_build_backend) serve on io_uring there; UringFallback refuses it and
# sees epoll. WebSocketServed: its three cases, a second or so.
ctest --test-dir build-uring --output-on-failure -j"$test_jobs" \
  -R '^(EventLoop|Connection|Poller|Served|Mailbox|TimerWheel|StaticFiles|FileSegment|UringFallback|WebSocketServed)[A-Za-z]*\.|^wire\.' |
  tee -a "$log"

stage "build (AddressSanitizer + UndefinedBehaviorSanitizer), its end"
join_behind build-sanitize

stage "build (ThreadSanitizer, io_uring backend), behind the tests until its own tests run"
# The io_uring backend's build, which holds epoll too: its tests run once on
# each (LIRN_TEST_POLLER, below), from one compile. The unit-test suites
# this stage runs: its unit-test binary holds only the files that define
# one (LIRN_UNIT_TEST_SUITES), about half of them.
tsan_suites='^(EventLoop|Connection|Served|ServerSettings|Mailbox|TimerWheel|StaticFiles|FileSegment|WebSocketServed)[A-Za-z]*'
cmake -S . -B build-tsan "${optimised[@]}" -DLIRN_TSAN=ON -DLIRN_POLLER=uring -DLIRN_BUILD_BENCH=OFF \
  -DLIRN_BUILD_EXAMPLES=OFF "-DLIRN_UNIT_TEST_SUITES=${tsan_suites}\$" "${cache[@]}" >/dev/null
# Only what its tests run.
behind build-tsan cmake --build build-tsan -j"$jobs" --target lirn_unit_tests threaded_fixture_server \
  fixture_wire_test hostile_test lb_app load_balancer_test

stage "tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j"$test_jobs" | tee -a "$log"

stage "build (ThreadSanitizer), its end"
join_behind build-tsan
stage "build (fuzz targets), behind the tests until the fuzzing"
behind build-fuzz fuzz/run_fuzzers.sh --build-only
# A race ends the process at once (exit status 66): the unit test fails, and
# the wire tests see the server end otherwise than SIGTERM asks. The same
# tests run twice, on each backend the build holds: LIRN_TEST_POLLER is read
# by the tests' own code (unit/served_backend.cpp, the threaded wire
# programs), never by the library, whose defaults stay as they are.
tsan_tests="${tsan_suites}\\.|^wire\\.threaded\\."
stage "event-loop, mailbox, timer, connection, serving and threaded wire tests (load balancer too) under ThreadSanitizer, on io_uring"
LIRN_TEST_POLLER=uring TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$test_jobs" -R "$tsan_tests" | tee -a "$log"
stage "the same under ThreadSanitizer, on epoll"
LIRN_TEST_POLLER=epoll TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$test_jobs" -R "$tsan_tests" | tee -a "$log"

stage "build (fuzz targets), its end"
join_behind build-fuzz
stage "fuzzing (libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
fuzz/run_fuzzers.sh "${LIRN_FUZZ_SECONDS:-60}" | tee -a "$log"

# ctest and the fuzz runs fail the script above on any failure (pipefail),
# so reaching this line means everything passed.
total=0
for n in $(sed -n 's/.*tests failed out of \([0-9]*\)$/\1/p' "$log"); do total=$((total + n)); done
fuzzed=$(grep -c '^fuzz: .*nothing found$' "$log" || true)
echo "all: $((total + fuzzed)) passed, 0 failed (${SECONDS} s)"
