# Shared helpers of the wire tests that run an example program on a loopback
# port of its own (never 9999) and ask it with curl. Sourced by the
# example_*_test.sh drivers; bash, coreutils and curl only. Every wait is
# bounded, and only the example started here is stopped, by its process id.

set -u

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/lirn-example.XXXXXX") || fail "cannot create a temporary directory"
example_pid=""

# Stops the example started last (by its process id), waiting up to 5 s
# before SIGKILL.
stop_example() {
  if [ -n "$example_pid" ]; then
    kill -TERM "$example_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$example_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$example_pid" 2>/dev/null || true
    wait "$example_pid" 2>/dev/null || true
    example_pid=""
  fi
}

cleanup() {
  stop_example
  rm -rf "$work"
}
trap cleanup EXIT

accepts() {
  timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}

# The line a test fails with when another process holds the port: at once,
# naming the port, never after waiting for it.
port_taken() {
  fail "port $port is taken by another process ($1): stop it, or wait for it to end, and run the tests again"
}

# start_program PROGRAM ARGS...: checks that nothing listens on $port,
# starts PROGRAM with its own command line (the port among ARGS; variables
# set before the call reach it) and waits up to 10 s until it accepts on
# 127.0.0.1:$port. A program that ends first fails the test, at once naming
# the port when it said the port was taken.
start_program() {
  local program=$1
  if accepts "$port"; then
    port_taken "it accepts connections"
  fi
  "$@" >"$work/example.out" 2>&1 &
  example_pid=$!
  for _ in $(seq 1 100); do
    if ! kill -0 "$example_pid" 2>/dev/null; then
      wait "$example_pid" 2>/dev/null
      local rc=$?
      example_pid=""
      if grep -q 'in use\|is taken' "$work/example.out"; then
        port_taken "$program said: $(tr '\n' ' ' <"$work/example.out")"
      fi
      fail "$program ended (status $rc) before accepting connections; its output: $(cat "$work/example.out")"
    fi
    if accepts "$port"; then
      # Still ours? One that lost the port to someone else has ended.
      sleep 0.05
      kill -0 "$example_pid" 2>/dev/null && return 0
    fi
    sleep 0.1
  done
  fail "$program did not accept connections on 127.0.0.1:$port within 10 s"
}

# start_example PROGRAM PORT: start_program for an example that takes
# 127.0.0.1:PORT as its only argument.
start_example() {
  port=$2
  start_program "$1" "127.0.0.1:$port"
}

# ask [CURL OPTIONS...] TARGET: one request; sets status and body, and
# leaves the head in $work/head.
ask() {
  local target=${*: -1}
  local options=("${@:1:$#-1}")
  status=$(curl --silent --show-error --max-time 5 --noproxy '*' --globoff \
                -D "$work/head" -o "$work/body" -w '%{http_code}' "${options[@]}" \
                "http://127.0.0.1:$port$target") || fail "curl failed for $target"
  body=$(cat "$work/body")
}

# expect_answer STATUS BODY: the last answer was exactly that.
expect_answer() {
  [ "$status" = "$1" ] || fail "expected status $1, got $status (body: $body)"
  [ "$body" = "$2" ] || fail "expected the body
  $2
got
  $body"
}

# expect_head_line LINE: the last answer's head holds exactly this line.
expect_head_line() {
  tr -d '\r' <"$work/head" | grep -qxF "$1" || fail "no line '$1' in the head: $(cat "$work/head")"
}
