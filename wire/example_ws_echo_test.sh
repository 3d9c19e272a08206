#!/usr/bin/env bash
# examples/ws_echo with a real client: wire/ws_echo_client.py (Debian's
# python3-websockets) against /echo, on a port of its own.
#
# Usage: example_ws_echo_test.sh <ws_echo program> <port>
source "$(dirname "$0")/example_lib.sh"
# Debian's Python first: the package installs there, whatever python3 the
# PATH finds first.
python=""
for candidate in /usr/bin/python3 python3; do
  if "$candidate" -c 'import websockets' 2>/dev/null; then
    python=$candidate
    break
  fi
done
[ -n "$python" ] || fail "python3-websockets is not installed: run scripts/setup.sh"
start_example "$1" "$2"
timeout 60 "$python" "$(dirname "$0")/ws_echo_client.py" "$port" || fail "the WebSocket client's checks failed"
# SIGTERM stops it: the open connection hears a close, and the program ends.
kill -TERM "$example_pid"
for _ in $(seq 1 100); do
  kill -0 "$example_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$example_pid" 2>/dev/null && fail "ws_echo still runs 10 s after SIGTERM"
wait "$example_pid"
rc=$?
example_pid=""
[ "$rc" = 0 ] || fail "ws_echo ended with status $rc after SIGTERM; its output: $(cat "$work/example.out")"
echo "ws_echo: all checks passed"
