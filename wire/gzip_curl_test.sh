#!/usr/bin/env bash
# Compressed answers as curl takes them: wire/gzip_server (listen(settings)
# with compression on) over loopback, asked with and without --compressed.
#
# Usage: gzip_curl_test.sh <gzip_server program> <port>
source "$(dirname "$0")/example_lib.sh"
start_example "$1" "$2"

# expect_no_head_line NAME: the last answer's head has no line of that name.
expect_no_head_line() {
  ! tr -d '\r' <"$work/head" | grep -qi "^$1:" || fail "a $1 line in the head: $(cat "$work/head")"
}

for target in /json /page; do
  ask "$target"
  [ "$status" = 200 ] || fail "$target: status $status"
  cp "$work/body" "$work/identity"
  expect_head_line 'Vary: Accept-Encoding'
  expect_no_head_line Content-Encoding

  # curl asks for gzip and inflates; what it wrote is the same content.
  sent=$(curl --silent --show-error --max-time 5 --noproxy '*' --compressed -D "$work/head" \
              -o "$work/body" -w '%{size_download}' "http://127.0.0.1:$port$target") ||
    fail "curl --compressed failed for $target"
  expect_head_line 'Content-Encoding: gzip'
  expect_head_line 'Vary: Accept-Encoding'
  expect_head_line "Content-Length: $sent"
  cmp -s "$work/body" "$work/identity" || fail "$target: the inflated body differs from the identity body"
  identity_size=$(stat -c %s "$work/identity")
  ((sent * 4 < identity_size)) || fail "$target: $sent bytes sent coded for $identity_size, not a quarter"

  # gzip refused: no coding, the same Vary.
  ask -H 'Accept-Encoding: gzip;q=0, br' "$target"
  expect_no_head_line Content-Encoding
  expect_head_line 'Vary: Accept-Encoding'
  cmp -s "$work/body" "$work/identity" || fail "$target with gzip refused: not the identity body"
  # HEAD: the heads of the GET, its coding and coded length (RFC 9110, section 9.3.2).
  ask --compressed --head "$target"
  expect_head_line 'Content-Encoding: gzip'
  expect_head_line 'Vary: Accept-Encoding'
  expect_head_line "Content-Length: $sent"
  ask --head "$target"
  expect_no_head_line Content-Encoding
  expect_head_line 'Vary: Accept-Encoding'
  expect_head_line "Content-Length: $identity_size"
done

# Too small to be worth it, and no transform allowed: as it is, without Vary.
ask --compressed /small
expect_answer 200 '{"ok":true}'
expect_no_head_line Content-Encoding
expect_no_head_line Vary
ask --compressed /secret
expect_no_head_line Content-Encoding
expect_no_head_line Vary
echo "gzip_curl_test: passed"
