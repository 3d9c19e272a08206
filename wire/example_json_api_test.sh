#!/usr/bin/env bash
# examples/json_api over loopback: decoded values, and values from the
# request that try to add JSON keys of their own stay inside their string.
#
# Usage: example_json_api_test.sh <json_api program> <port>
source "$(dirname "$0")/example_lib.sh"
start_example "$1" "$2"

# The quote-breaking author, raw and percent-encoded: one string value, no
# "admin" key.
for author in 'x","admin":true,"y":"' 'x%22,%22admin%22:true,%22y%22:%22'; do
  ask "/books?author=$author"
  expect_answer 200 '{"books": [], "author": "x\",\"admin\":true,\"y\":\"", "tags": []}'
  case $body in *'"admin":true'[,}]*) fail "the answer holds an admin key: $body" ;; esac
done

# Backslashes, control bytes and invalid UTF-8 are escaped or replaced.
ask '/books?author=a%5C%0A%01%FF'
expect_answer 200 $'{"books": [], "author": "a\\\\\\n\\u0001\xEF\xBF\xBD", "tags": []}'

# "+" and escapes decoded; every value of a repeated name, in order.
ask '/books?author=le+guin&tag=sf&tag=a%20b&tag=caf%C3%A9'
expect_answer 200 $'{"books": [], "author": "le guin", "tags": ["sf", "a b", "caf\xC3\xA9"]}'
ask '/books'
expect_answer 200 '{"books": [], "author": "anyone", "tags": []}'

# Route parameters: decoded, "+" kept, quotes escaped.
ask '/books/4%222+1'
expect_answer 200 '{"id": "4\"2+1"}'
ask '/books/7/chapters/%3C1%3E'
expect_answer 200 '{"book": "7", "chapter": "<1>"}'

ask -d 'abc' '/books'
expect_answer 201 '{"created": true, "bytes": 3}'

ask -X DELETE '/books/7'
expect_answer 204 ''
expect_head_line 'HTTP/1.1 204 No Content'
if tr -d '\r' <"$work/head" | grep -qi '^content-length:'; then fail "a 204 with a Content-Length: $(cat "$work/head")"; fi

ask '/nothing/"here'
expect_answer 404 '{"error": "no such resource", "path": "/nothing/\"here"}'

echo "json_api example: every answer as expected"
