#!/usr/bin/env bash
# examples/json_body over loopback: JSON bodies parsed with nlohmann-json,
# checked, kept and read back.
#
# Usage: example_json_body_test.sh <json_body program> <port>
source "$(dirname "$0")/example_lib.sh"
start_example "$1" "$2"

json=(-H 'Content-Type: application/json')

ask "${json[@]}" -d '{"title": "groceries", "tags": ["home", "weekly"]}' '/notes'
expect_answer 201 '{"id":1,"tags":["home","weekly"],"title":"groceries"}'
expect_head_line 'Location: /notes/1'

# Quotes and escapes in the body come back as JSON, not as keys.
ask "${json[@]}" -d '{"title": "a\",\"admin\":true,\"b\":\"\u00e9\n"}' '/notes'
expect_answer 201 $'{"id":2,"tags":[],"title":"a\\",\\"admin\\":true,\\"b\\":\\"\xC3\xA9\\n"}'

ask '/notes/1'
expect_answer 200 '{"id":1,"tags":["home","weekly"],"title":"groceries"}'
ask '/notes/3'
expect_answer 404 '{"error":"no such note"}'
ask '/notes/1x'
expect_answer 404 '{"error":"no such note"}'

# Bodies that are not JSON, or not the right JSON, get 400 and change nothing.
ask "${json[@]}" -d '{"title": ' '/notes'
expect_answer 400 '{"error":"the body is not JSON"}'
ask "${json[@]}" -d $'{"title": "\xFF"}' '/notes'
expect_answer 400 '{"error":"the body is not JSON"}'
ask "${json[@]}" -d '{"title": 3}' '/notes'
expect_answer 400 '{"error":"\"title\" must be a string"}'
ask "${json[@]}" -d '["groceries"]' '/notes'
expect_answer 400 '{"error":"\"title\" must be a string"}'
ask "${json[@]}" -d '{"title": "t", "tags": ["a", 1]}' '/notes'
expect_answer 400 '{"error":"\"tags\" must be a list of strings"}'
ask "${json[@]}" -d '{"title": "t", "tags": "a"}' '/notes'
expect_answer 400 '{"error":"\"tags\" must be a list of strings"}'

ask "${json[@]}" -d '{"title": "third"}' '/notes'
expect_answer 201 '{"id":3,"tags":[],"title":"third"}'

echo "json_body example: every answer as expected"
