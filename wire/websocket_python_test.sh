#!/usr/bin/env bash
# WebSocket with a real client: wire/websocket_client.py (Debian's
# python3-websockets) against wire/websocket_echo_server, on a port of its own.
#
# Usage: websocket_python_test.sh <websocket_echo_server program> <port>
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
timeout 60 "$python" "$(dirname "$0")/websocket_client.py" "$port" || fail "the WebSocket client's checks failed"
