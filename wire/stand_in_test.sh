#!/usr/bin/env bash
# Runs integration_runner against stand_in_server in one of its profiles and
# compares the runner's report, and the requests it sent, with golden files.
#
# usage: stand_in_test.sh STAND_IN RUNNER PROFILE EXPECTED_OUTPUT EXPECTED_REQUESTS
source "$(dirname "$0")/lib.sh"

[ $# -eq 5 ] || fail "usage: stand_in_test.sh STAND_IN RUNNER PROFILE EXPECTED_OUTPUT EXPECTED_REQUESTS"
stand_in=$1 runner=$2 profile=$3 expected_output=$4 expected_requests=$5
requests="$work/requests.log"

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
esac
echo "PASS: profile $profile"
