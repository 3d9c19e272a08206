#!/usr/bin/env bash
# examples/wildcard over loopback: "**" matches any run of characters,
# which ctx.wildcard holds, and the parameter route beside it.
#
# Usage: example_wildcard_test.sh <wildcard program> <port>
source "$(dirname "$0")/example_lib.sh"
start_example "$1" "$2"

ask '/assets/css/site.css'
expect_answer 200 'asset css/site.css'
expect_head_line 'Content-Type: text/plain; charset=utf-8'
ask '/assets/a/b/c/d.js'
expect_answer 200 'asset a/b/c/d.js'
ask '/assets/'
expect_answer 200 'asset '
# No "/" after "assets": the pattern's own "/" is not there.
ask '/assets'
expect_answer 404 'Not Found'

ask '/docs/intro'
expect_answer 200 '<h1>intro</h1>'
expect_head_line 'Content-Type: text/html; charset=utf-8'
# A parameter is one segment.
ask '/docs/a/b'
expect_answer 404 'Not Found'

# The wildcard route went to the hybrid router, and the example said so.
grep -qxF '[WARNING] FastRouter failed to add route /assets/**, falling back to hybrid router' "$work/example.out" ||
  fail "no line on the wildcard route's router: $(cat "$work/example.out")"

echo "wildcard example: every answer as expected"
