#!/usr/bin/env bash
# Instructions per request of the whole fixture_server, event loop and all,
# counted by callgrind while wrk drives it (64 connections, one thread):
# the counters are zeroed after a warm-up and dumped after a timed run, and
# the total is divided by the answers wrk counted. Only user space counts,
# so the system calls' own cost is not in it (bench/paired.sh measures
# that). request_bench (bench/instructions.sh) leaves the loop out; this
# puts it in.
#
#   bench/server_instructions.sh [BUILD_DIR] [health|users|pipeline ...]
#
# SERVE=settings serves the same application as listen(ServerSettings)
# serves it (bench/threaded_server on one thread: its Date line and the
# other heads of listen(settings)) instead of fixture_server.
#
# Run as root it serves in a network namespace of its own (unshare -n), so
# that tests using port 9999 neither block it nor see it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
shift || true
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(health users pipeline)
case ${SERVE:-fixture} in
  fixture) bin=$(cd "$build" && pwd)/tests/fixture_server; server_args=() ;;
  settings) bin=$(cd "$build" && pwd)/bench/threaded_server; server_args=(9999 1) ;;
  *) echo "server_instructions.sh: SERVE=$SERVE: fixture or settings" >&2; exit 1 ;;
esac
[ -x "$bin" ] || { echo "server_instructions.sh: no $bin: build $(basename "$bin") first" >&2; exit 1; }
for tool in valgrind callgrind_control wrk curl; do
  command -v $tool >/dev/null || { echo "server_instructions.sh: $tool is missing" >&2; exit 1; }
done
if [ "${LIRN_IN_NETNS:-}" != 1 ] && [ "$(id -u)" = 0 ]; then
  exec env LIRN_IN_NETNS=1 SERVE="${SERVE:-fixture}" unshare -n "$0" "$build" "${scenarios[@]}"
fi
[ "${LIRN_IN_NETNS:-}" = 1 ] && ip link set lo up

tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
cat >"$tmp/users.lua" <<'LUA'
request = function() return wrk.format("GET", "/api/users/" .. math.random(1, 10000000)) end
LUA
cat >"$tmp/pipeline.lua" <<'LUA'
init = function()
  local r = {}
  for i = 1, 16 do r[i] = wrk.format("GET", "/api/health") end
  req = table.concat(r)
end
request = function() return req end
LUA

valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.%p" "$bin" "${server_args[@]}" >"$tmp/server.log" 2>&1 &
pid=$!
for _ in $(seq 150); do
  curl -s -o /dev/null --max-time 1 http://127.0.0.1:9999/api/health && break
  sleep 0.2
done
for s in "${scenarios[@]}"; do
  args=()
  case $s in
    health) ;;
    users | pipeline) args=(-s "$tmp/$s.lua") ;;
    *) echo "server_instructions.sh: unknown scenario $s (health, users, pipeline)" >&2; exit 1 ;;
  esac
  wrk -t1 -c64 -d2s "${args[@]}" http://127.0.0.1:9999/api/health >/dev/null
  rm -f "$tmp"/cg.$pid.*
  callgrind_control -z "$pid" >/dev/null 2>&1
  out=$(wrk -t1 -c64 -d6s "${args[@]}" http://127.0.0.1:9999/api/health)
  callgrind_control -d "$pid" >/dev/null 2>&1
  sleep 1
  # wrk counts every answer, pipelined ones too.
  n=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' <<<"$out")
  ir=$(cat "$tmp"/cg.$pid.* | sed -n 's/^summary: *\([0-9]*\).*/\1/p' | awk '{s += $1} END {print s}')
  echo "$s: $((ir / n)) instructions per request ($n requests)"
done
