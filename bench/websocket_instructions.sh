#!/usr/bin/env bash
# Instructions per 16-byte WebSocket echo in the session (reader, message
# callback, send), counted by callgrind over websocket_session_bench: two
# runs of N1 and N2 batches of 16 messages, whose difference cancels
# start-up.
#
#   bench/websocket_instructions.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/ (a Release build gives the figures to compare).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/bench/websocket_session_bench
if [ ! -x "$bin" ]; then
  echo "websocket_instructions.sh: no $bin: build it first (cmake --build $build --target websocket_session_bench)" >&2
  exit 1
fi
command -v valgrind >/dev/null || { echo "websocket_instructions.sh: valgrind is missing (apt-get install valgrind)" >&2; exit 1; }
n1=${N1:-2000}
n2=${N2:-12000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
total() {
  valgrind --tool=callgrind --callgrind-out-file="$tmp/out" "$bin" "$1" >/dev/null 2>"$tmp/log" ||
    { echo "websocket_instructions.sh: websocket_session_bench failed under callgrind:" >&2; cat "$tmp/log" >&2; exit 1; }
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$tmp/out"
}
a=$(total "$n1")
c=$(total "$n2")
echo "16-byte echo, 16 in flight: $(( (c - a) / ((n2 - n1) * 16) )) instructions per message"
