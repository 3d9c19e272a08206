#!/usr/bin/env bash
# examples/files over loopback with real clients: curl for a byte range,
# If-Modified-Since (-z), If-None-Match and a gzip neighbour (--compressed),
# wget -c resuming a cut download, and paths that try to leave the
# directory. The directory is made here and removed at the end.
#
# Usage: example_files_test.sh <files program> <port>
source "$(dirname "$0")/example_lib.sh"
command -v wget >/dev/null || fail "wget is missing (scripts/setup.sh installs it)"
command -v gzip >/dev/null || fail "gzip is missing"

program=$1
port=$2
root="$work/root"
mkdir -p "$root/sub" "$work/download"
echo 'outside the served directory' >"$work/secret.txt"
printf '<h1>files</h1>' >"$root/index.html"
printf 'body { color: red }' >"$root/site.css"
for i in $(seq 1 400); do echo "console.log('line $i of the script');"; done >"$root/app.js"
gzip -9 -k "$root/app.js"
head -c 300000 /dev/urandom | tr '\0' x >"$root/big.bin"  # no NUL: ask() reads bodies into a variable
ln -s ../secret.txt "$root/out.txt"

# The program takes PORT and DIR, so it is started here rather than by
# start_example; the port checks are the same.
if accepts "$port"; then port_taken "it accepts connections"; fi
"$program" "$port" "$root" >"$work/example.out" 2>&1 &
example_pid=$!
for _ in $(seq 1 100); do
  if ! kill -0 "$example_pid" 2>/dev/null; then
    if grep -q 'Address already in use\|in use' "$work/example.out"; then
      port_taken "$program said: $(tr '\n' ' ' <"$work/example.out")"
    fi
    fail "$program ended before accepting connections: $(cat "$work/example.out")"
  fi
  accepts "$port" && break
  sleep 0.1
done
accepts "$port" || fail "$program did not accept connections on 127.0.0.1:$port within 10 s"

ask '/files/site.css'
expect_answer 200 'body { color: red }'
expect_head_line 'Content-Type: text/css; charset=utf-8'
expect_head_line 'Accept-Ranges: bytes'
expect_head_line 'Cache-Control: public, max-age=60'
etag=$(tr -d '\r' <"$work/head" | sed -n 's/^ETag: //p')
[ -n "$etag" ] || fail "no ETag: $(cat "$work/head")"

ask '/files/'
expect_answer 200 '<h1>files</h1>'

# curl -r: one range, 206 with its Content-Range and exactly those bytes.
ask -r 0-99 '/files/big.bin'
[ "$status" = 206 ] || fail "curl -r 0-99: status $status"
expect_head_line 'Content-Range: bytes 0-99/300000'
cmp -s "$work/body" <(head -c 100 "$root/big.bin") || fail "curl -r 0-99: not the first 100 bytes"
ask -r 299990- '/files/big.bin'
[ "$status" = 206 ] || fail "curl -r 299990-: status $status"
cmp -s "$work/body" <(tail -c 10 "$root/big.bin") || fail "curl -r 299990-: not the last 10 bytes"
ask -r 400000- '/files/big.bin'
[ "$status" = 416 ] || fail "a range past the end: status $status"
expect_head_line 'Content-Range: bytes */300000'

# curl -z FILE sends If-Modified-Since with the file's time: not modified.
ask -z "$root/site.css" '/files/site.css'
expect_answer 304 ''
expect_head_line "ETag: $etag"
ask -H "If-None-Match: $etag" '/files/site.css'
expect_answer 304 ''
ask -H 'If-None-Match: "something else"' '/files/site.css'
expect_answer 200 'body { color: red }'

# curl --compressed takes the gzip neighbour and decodes it.
ask --compressed '/files/app.js'
[ "$status" = 200 ] || fail "--compressed: status $status"
expect_head_line 'Content-Encoding: gzip'
expect_head_line 'Vary: Accept-Encoding'
expect_head_line 'Content-Type: text/javascript; charset=utf-8'
cmp -s "$work/body" "$root/app.js" || fail "--compressed: the decoded body is not app.js"
ask '/files/app.js'
expect_head_line 'Content-Type: text/javascript; charset=utf-8'
tr -d '\r' <"$work/head" | grep -qi '^Content-Encoding' && fail "no Accept-Encoding, yet a Content-Encoding"
cmp -s "$work/body" "$root/app.js" || fail "the plain app.js differs"

# wget -c resumes a cut download with a Range and gets the rest (206).
head -c 123456 "$root/big.bin" >"$work/download/big.bin"
(cd "$work/download" && timeout 10 wget -c -S -q "http://127.0.0.1:$port/files/big.bin" 2>"$work/wget.err") ||
  fail "wget -c failed: $(cat "$work/wget.err")"
grep -q 'HTTP/1.1 206' "$work/wget.err" || fail "wget -c did not get a 206: $(cat "$work/wget.err")"
cmp -s "$work/download/big.bin" "$root/big.bin" || fail "wget -c: the resumed file differs"

# Paths that try to leave the directory never reach the file outside.
for target in '/files/../secret.txt' '/files/%2e%2e/secret.txt' '/files/..%2fsecret.txt' \
  '/files/out.txt' '/files/%2e%2e%5csecret.txt' '/files/secret.txt%00'; do
  ask --path-as-is "$target"
  case $status in 400 | 404) ;; *) fail "$target: status $status" ;; esac
  case $body in *outside*) fail "$target: the outside file was served" ;; esac
done

status=$(curl --silent --max-time 5 --noproxy '*' -o /dev/null -w '%{http_code}' -X POST \
  "http://127.0.0.1:$port/files/site.css")
[ "$status" = 405 ] || fail "POST: status $status"

# /events: server-sent events read by curl as they come (-N), for a
# bounded time: the first ids are 1, 2, 3, each with its id as data.
curl --silent -N --max-time 2 --noproxy '*' -D "$work/events.head" -o "$work/events" \
  "http://127.0.0.1:$port/events" || true
tr -d '\r' <"$work/events.head" | grep -qi '^Content-Type: text/event-stream' ||
  fail "/events: not an event stream: $(cat "$work/events.head")"
ids=$(sed -n 's/^id: //p' "$work/events" | head -3 | tr '\n' ' ')
[ "$ids" = "1 2 3 " ] || fail "/events: the first ids were '$ids', not '1 2 3 ': $(head -c 300 "$work/events")"
grep -q '^data: 3$' "$work/events" || fail "/events: no event with data 3"

echo "files example: every answer as expected"
