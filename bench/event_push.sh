#!/usr/bin/env bash
# One event pushed to CLIENTS event streams held on one loop: how long it
# takes to reach the first, half and the last of them. Paired: each round
# runs every server once, one after another, each started afresh, so the
# machine's load falls alike on all of them. By hand, never by the tests.
#
#   bench/event_push.sh [BUILD_DIR] [CLIENTS] [ROUNDS] [OTHER_STREAM_SERVER]
#
# The servers: bench/stream_server pushing with one send() per stream
# (/push), the same pushing with lirn::publish() (/publish: one encoding
# shared by every stream), OTHER_STREAM_SERVER's /push when given (a build
# of an earlier commit, to compare with), and the floor,
# bench/event_floor_server: one send() of the same chunk per socket and
# nothing else, which is what the kernel's send path and the clients take.
# BUILD_DIR defaults to build/ (Release), CLIENTS to 10000, ROUNDS to 3;
# lirn's streams beat every HEARTBEAT_MS (15000, the default: the floor
# sends no heartbeat; an earlier build's server beats every second).
# The port comes from PORT (23480), checked free first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
clients=${2:-10000}
rounds=${3:-3}
other=${4:-}
port=${PORT:-23480}
# The library's default heartbeat: none falls within a round, as the floor sends none.
heartbeat_ms=${HEARTBEAT_MS:-15000}
server_bin=$build/bench/stream_server
floor_bin=$build/bench/event_floor_server
client_bin=$build/bench/stream_clients
for bin in "$server_bin" "$floor_bin" "$client_bin" $other; do
  [ -x "$bin" ] || { echo "event_push.sh: no $bin (cmake --build $build --target stream_server event_floor_server stream_clients)" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -gt $((clients + 200)) ] ||
  { echo "event_push.sh: the descriptor limit ($(ulimit -n)) is below $clients streams" >&2; exit 1; }

server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null; true' EXIT
one() {  # label path command...
  local label=$1 path=$2
  shift 2
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "event_push.sh: port $port is taken; choose another with PORT=" >&2
    exit 1
  fi
  "$@" >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  local result
  result=$(PUSH_PATH=$path "$client_bin" sse "$port" "$clients" 1 | tail -1)
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=
  printf '%-22s %s\n' "$label" "$result"
}
for round in $(seq "$rounds"); do
  echo "round $round"
  one "lirn send() each" /push "$server_bin" "$port" $((clients + 100)) "$heartbeat_ms"
  one "lirn publish()" /publish "$server_bin" "$port" $((clients + 100)) "$heartbeat_ms"
  [ -n "$other" ] && one "other send() each" /push "$other" "$port" $((clients + 100))
  one "floor" /push "$floor_bin" "$port"
done
