#!/usr/bin/env bash
# examples/access_log over loopback: one log line per answer, a refusal of
# the connection's own included.
#
# Usage: example_access_log_test.sh <access_log program> <port>
source "$(dirname "$0")/example_lib.sh"
start_example "$1" "$2"

ask '/hello'
expect_answer 200 'hello'
ask '/missing'
expect_answer 404 'Not Found'
# A body over the limit: refused by the connection itself, before any route.
exec 3<>"/dev/tcp/127.0.0.1/$2" || fail "cannot connect"
printf 'POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n' >&3
refusal=$(timeout 5 head -c 30 <&3 || true)
exec 3<&-
[ "$refusal" = "HTTP/1.1 413 Payload Too Large" ] || fail "expected the 413 refusal, got: $refusal"

for i in $(seq 1 50); do
  [ "$(grep -c . "$work/example.out")" -ge 4 ] && break
  sleep 0.1
done
log=$(cat "$work/example.out")
grep -q '^127.0.0.1 "GET /hello" 200 ' <<<"$log" || fail "no log line for /hello: $log"
grep -q '^127.0.0.1 "GET /missing" 404 ' <<<"$log" || fail "no log line for the 404: $log"
grep -q '^127.0.0.1 " " 413 .* refused$' <<<"$log" || fail "no log line for the refusal: $log"
echo "access_log example: every answer logged"
