#!/usr/bin/env bash
# Runs integration_runner against stand_in_server in one of its profiles and
# compares the runner's report, and the requests it sent, with golden files.
#
# usage: stand_in_test.sh STAND_IN RUNNER PROFILE EXPECTED_OUTPUT EXPECTED_REQUESTS
source "$(dirname "$0")/lib.sh"

[ $# -eq 5 ] || fail "usage: stand_in_test.sh STAND_IN RUNNER PROFILE EXPECTED_OUTPUT EXPECTED_REQUESTS"
stand_in=$1 runner=$2 profile=$3 expected_output=$4 expected_requests=$5
requests="$work/requests.log"

# The runner's peak resident size must stay below this against a body that
# never ends.
readonly peak_limit_kb=65536

# run_runner_watching_memory RUNNER: like run_runner, and sets runner_peak_kb
# to the runner's peak resident size (VmHWM), read every 20 ms while it runs;
# the mark only grows, so the last reading is the peak up to then.
run_runner_watching_memory() {
  local start kb
  start=$(now_ms)
  # AddressSanitizer holds freed memory back, up to 256 MB, to catch late
  # uses; a small hold keeps the measure about the runner's own memory.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=8" \
    "$1" >"$work/out.txt" 2>"$work/err.txt" &
  runner_pid=$!
  runner_peak_kb=0
  while kb=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$runner_pid/status" 2>/dev/null) &&
        [ -n "$kb" ]; do
    runner_peak_kb=$kb
    [ $(( $(now_ms) - start )) -le 40000 ] || fail "integration_runner still runs after 40 s"
    sleep 0.02
  done
  wait "$runner_pid"
  runner_rc=$?
  runner_pid=""
  runner_ms=$(( $(now_ms) - start ))
}

require_port_free
start_server "$stand_in" "$profile" "$requests"

if [ "$profile" = stall_root ]; then
  # The check's name must be on the console while the check waits: when the
  # stalled request reaches the server, the name line is already written.
  start=$(now_ms)
  timeout -k 5 40 "$runner" >"$work/out.txt" 2>"$work/err.txt" &
  runner_pid=$!
  for i in $(seq 1 100); do
    grep -qE '^[0-9]+ GET /$' "$requests" && break
    sleep 0.05
  done
  grep -qE '^[0-9]+ GET /$' "$requests" || fail "the runner never asked for / within 5 s"
  shown=$(cat "$work/out.txt"; echo x)
  shown=${shown%x}
  [[ "$shown" == *$'\n  🧪 GET 根路径... ' ]] ||
    fail "while the first check waits, the console should end with its name line; it shows: $shown"
  wait "$runner_pid"
  runner_rc=$?
  runner_pid=""
  runner_ms=$(( $(now_ms) - start ))
elif [[ "$profile" == endless_body* ]]; then
  run_runner_watching_memory "$runner"
else
  run_runner "$runner"
fi
stop_server

expect_clean_exit
expect_output "$expected_output"
if ! diff -u "$expected_requests" "$requests" >"$work/diff.txt"; then
  cat "$work/diff.txt" >&2
  fail "the requests the runner sent differ from $expected_requests (- expected, + actual)"
fi

case $profile in
  stall_root)
    # Only the stalled check waits, for the 3 s request limit.
    expect_elapsed 2500 10000 ;;
  silent)
    # Five readiness attempts, each ended by the 3 s limit and a 200 ms pause.
    expect_elapsed 14000 30000 ;;
  slow)
    # 50 answers each delayed 60 ms take at least 3 s: at most 16.7 req/s.
    rate=$(printed_rate)
    [ -n "$rate" ] && [ "$rate" -le 17 ] || fail "printed rate '$rate' should be at most 17 req/s" ;;
  probe_500)
    [ "$(printed_rate)" = 0 ] || fail "no successful request should print a rate of 0, got '$(printed_rate)'" ;;
  truncated_head | short_body | endless_body)
    # Each broken readiness answer is seen at once, not after the 3 s limit:
    # the five 200 ms pauses make up the time.
    expect_elapsed 1000 10000 ;;
  *_after_ready)
    [ "$(printed_rate)" = 0 ] || fail "no successful request should print a rate of 0, got '$(printed_rate)'" ;;
esac
case $profile in
  endless_body*)
    [ "$runner_peak_kb" -gt 0 ] || fail "could not read the runner's peak memory"
    echo "runner peak resident size: $runner_peak_kb kB"
    [ "$runner_peak_kb" -lt "$peak_limit_kb" ] ||
      fail "integration_runner's peak resident size was $runner_peak_kb kB, expected below $peak_limit_kb kB" ;;
esac
echo "PASS: profile $profile"
