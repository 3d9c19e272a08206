#!/usr/bin/env bash
# examples/files over loopback with real clients: curl for byte ranges (one,
# and several as multipart/byteranges),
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

start_program "$program" "$port" "$root"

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

# bytes_at FILE OFFSET COUNT: COUNT bytes of FILE from OFFSET (0 first).
bytes_at() { tail -c +"$(($2 + 1))" "$1" | head -c "$3"; }

# read_byteranges FILE BOUNDARY: reads a multipart/byteranges body as RFC
# 9110 section 14.6 frames it, writing each part's bytes to
# $work/part.N and its Content-Range to $work/ranges (one a line); fails
# at the first byte that is not where the framing puts it.
read_byteranges() {
  local file=$1 boundary=$2 at=0 n=0 line first last size
  local total
  total=$(stat -c %s "$file")
  : >"$work/ranges"
  [ "$(bytes_at "$file" 0 $((${#boundary} + 4)) | od -An -c | tr -d ' \n')" = "--${boundary}\r\n" ] ||
    fail "the body does not open with --$boundary: $(head -c 200 "$file")"
  at=$((${#boundary} + 4))
  while :; do
    local range=""
    while :; do  # the part's heads, to the blank line
      line=$(bytes_at "$file" "$at" 300 | head -n 1)
      at=$((at + ${#line} + 1))
      line=${line%$'\r'}
      [ -z "$line" ] && break
      case $line in
        'Content-Range: bytes '*) range=${line#Content-Range: bytes } ;;
        'Content-Type: '*) [ "$line" = "Content-Type: $3" ] || fail "part $n: $line" ;;
        *) fail "part $n: a head line '$line'" ;;
      esac
    done
    [[ $range =~ ^([0-9]+)-([0-9]+)/([0-9]+)$ ]] || fail "part $n: Content-Range '$range'"
    first=${BASH_REMATCH[1]} last=${BASH_REMATCH[2]} size=${BASH_REMATCH[3]}
    bytes_at "$file" "$at" $((last - first + 1)) >"$work/part.$n"
    echo "$range" >>"$work/ranges"
    at=$((at + last - first + 1))
    [ "$(bytes_at "$file" "$at" $((${#boundary} + 4)))" = $'\r\n'"--$boundary" ] ||
      fail "part $n: no boundary after its $((last - first + 1)) bytes"
    at=$((at + ${#boundary} + 4))
    n=$((n + 1))
    if [ "$(bytes_at "$file" "$at" 4 | od -An -c | tr -d ' \n')" = '--\r\n' ]; then
      [ $((at + 4)) = "$total" ] || fail "bytes after the closing boundary"
      return
    fi
    [ "$(bytes_at "$file" "$at" 2 | od -An -c | tr -d ' \n')" = '\r\n' ] || fail "part $n: no CRLF after the boundary"
    at=$((at + 2))
  done
}

# curl -r with several ranges: 206 multipart/byteranges, each part the
# file's type, its Content-Range and exactly those bytes.
ask -r 0-1,5-9,-3 '/files/app.js'
[ "$status" = 206 ] || fail "curl -r 0-1,5-9,-3: status $status"
content_type=$(tr -d '\r' <"$work/head" | sed -n 's/^Content-Type: //p')
boundary=${content_type#multipart/byteranges; boundary=}
[ "$boundary" != "$content_type" ] && [ -n "$boundary" ] || fail "not multipart/byteranges: $content_type"
expect_head_line "Content-Length: $(stat -c %s "$work/body")"
read_byteranges "$work/body" "$boundary" 'text/javascript; charset=utf-8'
js_size=$(stat -c %s "$root/app.js")
[ "$(cat "$work/ranges")" = "0-1/$js_size
5-9/$js_size
$((js_size - 3))-$((js_size - 1))/$js_size" ] || fail "the parts' ranges: $(cat "$work/ranges")"
cmp -s "$work/part.0" <(bytes_at "$root/app.js" 0 2) || fail "part 0 is not bytes 0-1"
cmp -s "$work/part.1" <(bytes_at "$root/app.js" 5 5) || fail "part 1 is not bytes 5-9"
cmp -s "$work/part.2" <(tail -c 3 "$root/app.js") || fail "part 2 is not the last 3 bytes"
# Overlapping ranges: the whole file.
ask -r 0-9,5-14 '/files/app.js'
[ "$status" = 200 ] || fail "overlapping ranges: status $status"
cmp -s "$work/body" "$root/app.js" || fail "overlapping ranges: not the whole file"
: >"$work/body"  # curl writes no body file for the 304s below: they must not read these bytes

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
