#!/usr/bin/env bash
# Request bodies as real clients send them, against the built fixture_server:
# a 200 KB JSON POST with Content-Length, curl's chunked uploads (from
# standard input, and with the header asked for), and a chunked POST with a
# GET pipelined behind it, answered in order. Loopback only; the server is
# stopped by its process id.
#
# usage: upload_test.sh FIXTURE_SERVER
source "$(dirname "$0")/lib.sh"

[ $# -eq 1 ] || fail "usage: upload_test.sh FIXTURE_SERVER"
command -v curl >/dev/null || fail "curl is not installed (scripts/setup.sh installs it)"
require_port_free
start_server "$1"
trap 'stop_server; rm -rf "$work"' EXIT

url=http://127.0.0.1:$test_port/api/users
created='{"created": true}'
# A JSON body of about 200 KB.
{
  printf '{"items": ['
  for i in $(seq 1 5000); do printf '{"id": %d, "name": "user number %d"},' "$i" "$i"; done
  printf '{"id": 0}]}'
} >"$work/body.json"
size=$(wc -c <"$work/body.json")
[ "$size" -gt 200000 ] || fail "the test body is only $size bytes"

expect_created() {  # what, then curl's arguments
  local what=$1
  shift
  local out
  out=$(curl --silent --show-error --max-time 10 --noproxy '*' -o "$work/answer" -w '%{http_code}' "$@") \
    || fail "$what: curl failed"
  [ "$out" = 201 ] || fail "$what: status $out, body $(cat "$work/answer")"
  [ "$(cat "$work/answer")" = "$created" ] || fail "$what: body $(cat "$work/answer")"
  echo "ok: $what"
}

expect_created "a $size-byte JSON POST with Content-Length" \
  -H 'Content-Type: application/json' --data-binary "@$work/body.json" "$url"
expect_created "curl -T - (a chunked upload from standard input)" -T - "$url" -X POST <"$work/body.json"
expect_created "curl with Transfer-Encoding: chunked asked for" \
  -H 'Transfer-Encoding: chunked' -H 'Content-Type: application/json' --data-binary "@$work/body.json" "$url"

# A chunked POST and a GET behind it in one write: two answers, in order.
exec 3<>"/dev/tcp/127.0.0.1/$test_port" || fail "cannot connect"
printf 'POST /api/users HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >&3
timeout 5 cat <&3 >"$work/pipelined" || true
exec 3<&-
statuses=$(grep -ao 'HTTP/1.1 [0-9][0-9][0-9]' "$work/pipelined" | tr '\n' ,)
[ "$statuses" = "HTTP/1.1 201,HTTP/1.1 200," ] || fail "pipelined answers: $(tr '\r\n' '  ' <"$work/pipelined")"
[ "$(tail -c 2 "$work/pipelined")" = OK ] || fail "the GET's body is missing"
echo "ok: a chunked POST and a pipelined GET, answered in order"
echo "PASS: uploads"
