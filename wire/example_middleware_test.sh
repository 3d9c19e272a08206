#!/usr/bin/env bash
# examples/middleware over loopback: the request-id and timing headers on
# every routed answer, and the /admin token check, with a token and without
# one in the environment.
#
# Usage: example_middleware_test.sh <middleware program> <port>
source "$(dirname "$0")/example_lib.sh"

# header_value NAME: the value of that header line in the last answer's head.
header_value() {
  tr -d '\r' <"$work/head" | sed -n "s/^$1: //p"
}

ADMIN_TOKEN=s3cret start_example "$1" "$2"

# Every routed answer gets the next request id and a time in microseconds.
for id in 1 2; do
  ask '/hello'
  expect_answer 200 'hello'
  expect_head_line "X-Request-Id: $id"
  [[ $(header_value X-Response-Time-Us) =~ ^[0-9]+$ ]] || fail "no time in microseconds: $(cat "$work/head")"
done

# The token check runs under /admin only, after the global middleware.
ask '/admin/stats'
expect_answer 401 '{"error": "missing or wrong X-Admin-Token"}'
expect_head_line 'X-Request-Id: 3'
ask -H 'X-Admin-Token: s3creT' '/admin/stats'
expect_answer 401 '{"error": "missing or wrong X-Admin-Token"}'
ask -H 'X-Admin-Token: s3cre' '/admin/stats'
expect_answer 401 '{"error": "missing or wrong X-Admin-Token"}'
ask -H 'X-Admin-Token: s3cret' '/admin/stats'
expect_answer 200 '{"requests": "many"}'
expect_head_line 'Content-Type: application/json; charset=utf-8'

# Not routed: no middleware, so no request id.
ask '/nothing'
expect_answer 404 'Not Found'
if tr -d '\r' <"$work/head" | grep -qi '^x-request-id:'; then fail "a request id on the not-found answer: $(cat "$work/head")"; fi

# Without ADMIN_TOKEN, /admin is closed to every token, the empty one too.
stop_example
start_example "$1" "$2"
for given in 's3cret' ''; do
  ask -H "X-Admin-Token: $given" '/admin/stats'
  expect_answer 401 '{"error": "missing or wrong X-Admin-Token"}'
done
ask '/hello'
expect_answer 200 'hello'

echo "middleware example: every answer as expected"
