# Shared helpers of the wire tests that run integration_runner against a
# server on port 9999. Sourced by the *_test.sh drivers; bash and coreutils
# only. Every wait is bounded, and only processes started here are stopped,
# by their process id.

set -u

readonly test_port=9999

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# True when something accepts TCP connections at host:port.
accepts() {
  timeout 2 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null
}

# The line a test fails with when another process holds the port: at once,
# naming the port, never after waiting for it.
port_taken() {
  fail "port $test_port is taken by another process ($1): stop it, or wait for it to end (another run of the wire tests, or a server left running), and run the tests again"
}

require_port_free() {
  if accepts 127.0.0.1 "$test_port" || accepts ::1 "$test_port"; then
    port_taken "it accepts connections"
  fi
}

work=$(mktemp -d "${TMPDIR:-/tmp}/lirn-wire.XXXXXX") || fail "cannot create a temporary directory"
server_pid=""
runner_pid=""

stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  [ -n "$runner_pid" ] && stop_pid "$runner_pid"
  [ -n "$server_pid" ] && stop_pid "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# start_server COMMAND...: starts the server in the background and waits up
# to 10 s until it accepts connections on 127.0.0.1:9999.
start_server() {
  "$@" >"$work/server.out" 2>&1 &
  server_pid=$!
  local i
  for i in $(seq 1 100); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      wait "$server_pid" 2>/dev/null
      local rc=$?
      server_pid=""
      # One that found the port taken (bound, or listening elsewhere than
      # accepts looked) says so on its way out.
      if grep -q 'Address already in use' "$work/server.out"; then
        port_taken "server $1 said: $(tr '\n' ' ' <"$work/server.out")"
      fi
      fail "server $1 ended (status $rc) before accepting connections; its output: $(cat "$work/server.out")"
    fi
    if accepts 127.0.0.1 "$test_port"; then
      # Still ours? A server that lost the port to someone else has ended.
      sleep 0.05
      kill -0 "$server_pid" 2>/dev/null && return 0
    fi
    sleep 0.1
  done
  fail "server $1 did not accept connections on 127.0.0.1:$test_port within 10 s"
}

stop_server() {
  if [ -n "$server_pid" ]; then
    stop_pid "$server_pid"
    server_pid=""
  fi
}

now_ms() {
  echo $(( $(date +%s%N) / 1000000 ))
}

# run_runner RUNNER: runs it to the end (at most 40 s); sets runner_rc and
# runner_ms; output goes to $work/out.txt and $work/err.txt.
run_runner() {
  local start
  start=$(now_ms)
  timeout -k 5 40 "$1" >"$work/out.txt" 2>"$work/err.txt"
  runner_rc=$?
  runner_ms=$(( $(now_ms) - start ))
}

# The throughput figure varies from run to run; the golden files hold "N".
masked_output() {
  sed -E 's/\([0-9]+ req\/s\) /(N req\/s) /' "$work/out.txt"
}

printed_rate() {
  grep -oE '\([0-9]+ req/s\) ' "$work/out.txt" | tr -dc '0-9'
}

expect_clean_exit() {
  [ "$runner_rc" -eq 0 ] || fail "integration_runner exited with status $runner_rc (expected 0); output: $(cat "$work/out.txt")"
  [ ! -s "$work/err.txt" ] || fail "integration_runner wrote to standard error: $(cat "$work/err.txt")"
}

expect_output() {
  if ! diff -u "$1" <(masked_output) >"$work/diff.txt"; then
    cat "$work/diff.txt" >&2
    fail "integration_runner output differs from $1 (diff above: - expected, + actual)"
  fi
}

# expect_elapsed MIN_MS MAX_MS
expect_elapsed() {
  [ "$runner_ms" -ge "$1" ] || fail "integration_runner took $runner_ms ms, expected at least $1 ms"
  [ "$runner_ms" -le "$2" ] || fail "integration_runner took $runner_ms ms, expected at most $2 ms"
}
