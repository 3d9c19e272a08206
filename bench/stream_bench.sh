#!/usr/bin/env bash
# Streamed bodies and server-sent events under load, on loopback; run by
# hand, never by the tests.
#  1. A 1 GiB streamed body read by one client at 1 MB/s for SECONDS: the
#     server's resident memory before and at most while it streams.
#  2. CLIENTS event streams held on one loop, each with a heartbeat every
#     second: resident memory per stream, and how long one event pushed to
#     all takes to reach the last.
#
#   bench/stream_bench.sh [BUILD_DIR] [CLIENTS] [SECONDS]
#
# BUILD_DIR defaults to build/ (a Release build with stream_server and
# stream_clients), CLIENTS to 10000, SECONDS to 10. The port comes from
# PORT (23470), checked free first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
clients=${2:-10000}
seconds=${3:-10}
port=${PORT:-23470}
server_bin=$build/bench/stream_server
client_bin=$build/bench/stream_clients
for bin in "$server_bin" "$client_bin"; do
  [ -x "$bin" ] || { echo "stream_bench.sh: no $bin (cmake --build $build --target stream_server stream_clients)" >&2; exit 1; }
done
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "stream_bench.sh: port $port is taken; choose another with PORT=" >&2
  exit 1
fi
# A descriptor per stream, and the clients' as many again.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -gt $((clients + 100)) ] ||
  { echo "stream_bench.sh: the descriptor limit ($(ulimit -n)) is below $clients streams" >&2; exit 1; }

"$server_bin" "$port" $((clients + 100)) >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null && wait "$server" 2>/dev/null; true' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server/status"; }

# Warm: the allocator's first arenas and the loop's blocks.
"$client_bin" slow "$port" 1000000 1 >/dev/null
sleep 0.5
before=$(rss)
"$client_bin" slow "$port" 1000000 "$seconds" &
reader=$!
peak=$before
while kill -0 "$reader" 2>/dev/null; do
  now=$(rss)
  [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.2
done
wait "$reader"
echo "1 GiB stream read at 1 MB/s for $seconds s: VmRSS $before kB before, $peak kB at most while streaming ($((peak - before)) kB more)"

before=$(rss)
"$client_bin" sse "$port" "$clients" 3 >"/tmp/stream_bench.$$" &
holder=$!
for _ in $(seq 600); do
  grep -q holding "/tmp/stream_bench.$$" 2>/dev/null && break
  kill -0 "$holder" 2>/dev/null || break
  sleep 0.1
done
sleep 1.5  # a heartbeat or so on every stream
held=$(rss)
wait "$holder"
cat "/tmp/stream_bench.$$"
rm -f "/tmp/stream_bench.$$"
echo "$clients event streams held: VmRSS $before kB before, $held kB while held ($(( (held - before) * 1024 / clients )) bytes a stream)"
