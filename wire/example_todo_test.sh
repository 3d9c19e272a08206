#!/usr/bin/env bash
# examples/todo over loopback with curl: every route and its refusals, a
# 200 KB title, quotes, backslashes and UTF-8 kept byte for byte, a restart
# on the same database file, 64 writers at once losing nothing, and /slow
# (a loop timer) and /slow-pool (a worker's sleep) taking their 200 ms while
# /health answers at once. The database lives in the test's own folder.
#
# Usage: example_todo_test.sh <todo program> <port>
source "$(dirname "$0")/example_lib.sh"

program=$1
port=$2
db="$work/todo.db"

# The program takes PORT and DB_FILE; it is started again on the same
# database after a stop.
start_todo() {
  start_program "$program" "$port" "$db"
}

# SIGTERM, and the program must end by itself, with status 0, within 5 s.
stop_todo() {
  kill -TERM "$example_pid"
  for _ in $(seq 1 50); do
    kill -0 "$example_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$example_pid" 2>/dev/null && fail "$program did not end within 5 s of SIGTERM"
  wait "$example_pid"
  local rc=$?
  example_pid=""
  [ "$rc" = 0 ] || fail "$program ended with status $rc after SIGTERM: $(cat "$work/example.out")"
}

# send METHOD TARGET [BODY]: one request with a JSON body (from $work/send).
send() {
  if [ $# -ge 3 ]; then
    printf '%s' "$3" >"$work/send"
    ask -X "$1" -H 'Content-Type: application/json' --data-binary "@$work/send" "$2"
  else
    ask -X "$1" "$2"
  fi
}

start_todo
[ -f "$db" ] || fail "the database file $db was not created at the first start"

ask '/health'
expect_answer 200 'ok'
ask '/todos'
expect_answer 200 '[]'

send POST '/todos' '{"title": "buy milk"}'
expect_answer 201 '{"id":1,"title":"buy milk","done":false}'
expect_head_line 'Location: /todos/1'
expect_head_line 'Content-Type: application/json; charset=utf-8'
send POST '/todos' '{"title": "write report", "done": true}'
expect_answer 201 '{"id":2,"title":"write report","done":true}'
ask '/todos'
expect_answer 200 '[{"id":1,"title":"buy milk","done":false},{"id":2,"title":"write report","done":true}]'
ask '/todos?done=true'
expect_answer 200 '[{"id":2,"title":"write report","done":true}]'
ask '/todos?done=false'
expect_answer 200 '[{"id":1,"title":"buy milk","done":false}]'
ask '/todos?done=yes'
expect_answer 400 '{"error":"done must be true or false"}'
ask '/todos/2'
expect_answer 200 '{"id":2,"title":"write report","done":true}'
send PUT '/todos/1' '{"title": "buy oat milk", "done": true}'
expect_answer 200 '{"id":1,"title":"buy oat milk","done":true}'
ask '/todos/1'
expect_answer 200 '{"id":1,"title":"buy oat milk","done":true}'
send PUT '/todos/1' '{"title": "buy oat milk"}'
expect_answer 200 '{"id":1,"title":"buy oat milk","done":false}'
send DELETE '/todos/2'
expect_answer 204 ''
for missing in 2 999 0 abc -1; do
  ask "/todos/$missing"
  expect_answer 404 '{"error":"no such todo"}'
done
send PUT '/todos/2' '{"title": "gone"}'
expect_answer 404 '{"error":"no such todo"}'
send DELETE '/todos/2'
expect_answer 404 '{"error":"no such todo"}'

# Bodies that are no todo: 400, saying why, and nothing stored.
while IFS='|' read -r given why; do
  send POST '/todos' "$given"
  expect_answer 400 "{\"error\":\"$why\"}"
  send PUT '/todos/1' "$given"
  expect_answer 400 "{\"error\":\"$why\"}"
done <<'EOF'
not json|the body is not JSON (in UTF-8)
|the body is not JSON (in UTF-8)
{"title": "x"|the body is not JSON (in UTF-8)
["buy milk"]|the body must be a JSON object: {\"title\": text, \"done\": true or false}
{}|\"title\" must be a string
{"title": 3}|\"title\" must be a string
{"title": null}|\"title\" must be a string
{"title": "x", "done": "yes"}|\"done\" must be true or false
{"title": "x", "done": 1}|\"done\" must be true or false
{"title": "x", "priority": 2}|unknown field \"priority\": a todo has only \"title\" and \"done\"
EOF
send POST '/todos' $'{"title": "caf\xc3"}'  # a cut UTF-8 sequence
expect_answer 400 '{"error":"the body is not JSON (in UTF-8)"}'
ask '/todos'
expect_answer 200 '[{"id":1,"title":"buy oat milk","done":false}]'

# Quotes, backslashes, escapes and UTF-8: answered as stored, byte for byte
# (JSON's escapes of " and \ and control characters; UTF-8 as it came).
send POST '/todos' '{"title": "say \"hi\" \\ C:\\dir\\ caf\u00e9 日本 😀 tab\there"}'
expected_title='say \"hi\" \\ C:\\dir\\ café 日本 😀 tab\there'
expect_answer 201 "{\"id\":3,\"title\":\"$expected_title\",\"done\":false}"
ask '/todos/3'
expect_answer 200 "{\"id\":3,\"title\":\"$expected_title\",\"done\":false}"

# A title of 200 KB.
big=$(head -c 200000 /dev/zero | tr '\0' 'x')
send POST '/todos' "{\"title\": \"$big\", \"done\": true}"
expect_answer 201 "{\"id\":4,\"title\":\"$big\",\"done\":true}"
ask '/todos/4'
expect_answer 200 "{\"id\":4,\"title\":\"$big\",\"done\":true}"

# A restart on the same file keeps everything.
ask '/todos'
before=$body
stop_todo
start_todo
ask '/todos'
expect_answer 200 "$before"
send POST '/todos' '{"title": "after the restart"}'
expect_answer 201 '{"id":5,"title":"after the restart","done":false}'

# 64 writers at once: every one answered 201, every item there afterwards.
writers=()
for i in $(seq 1 64); do
  curl --silent --max-time 20 --noproxy '*' -o "$work/writer.$i" -w '%{http_code}' \
       -H 'Content-Type: application/json' -d "{\"title\": \"writer $i\"}" \
       "http://127.0.0.1:$port/todos" >"$work/writer.$i.status" &
  writers+=($!)
done
for pid in "${writers[@]}"; do wait "$pid" || fail "a writer's curl failed (status $?)"; done
for i in $(seq 1 64); do
  [ "$(cat "$work/writer.$i.status")" = 201 ] ||
    fail "writer $i got $(cat "$work/writer.$i.status"): $(cat "$work/writer.$i")"
done
ask '/todos'
stored=$(grep -o '"title":"writer [0-9]*"' <<<"$body" | sort -u | wc -l)
[ "$stored" = 64 ] || fail "64 writers, $stored items of theirs stored"
ids=$(grep -o '"id":[0-9]*' <<<"$body" | sort -u | wc -l)
[ "$ids" = 68 ] || fail "68 items expected (4 before the writers), $ids found"

# /slow and eight /slow-pool (every worker busy) take their 200 ms, while
# /health answers at once meanwhile: neither holds the loop.
timed() {  # timed NAME TARGET: in the background, status and seconds to $work/NAME
  curl --silent --max-time 5 --noproxy '*' -o /dev/null -w '%{http_code} %{time_total}' \
       "http://127.0.0.1:$port$2" >"$work/$1" &
}
waiters=()
timed slow /slow
waiters+=($!)
for i in $(seq 1 8); do
  timed "slow-pool.$i" /slow-pool
  waiters+=($!)
done
sleep 0.05
health=$(curl --silent --max-time 5 --noproxy '*' -o "$work/health" -w '%{http_code} %{time_total}' \
              "http://127.0.0.1:$port/health") || fail "/health failed while the slow ones waited"
for pid in "${waiters[@]}"; do wait "$pid" || fail "a slow request's curl failed"; done
read -r health_status health_time <<<"$health"
[ "$health_status" = 200 ] || fail "/health got $health_status while the slow ones waited"
awk -v t="$health_time" 'BEGIN { exit !(t < 0.1) }' ||
  fail "/health took $health_time s while /slow and /slow-pool waited: something held the loop"
for name in slow $(seq -f 'slow-pool.%g' 1 8); do
  read -r slow_status slow_time <"$work/$name"
  [ "$slow_status" = 200 ] || fail "$name got $slow_status"
  awk -v t="$slow_time" 'BEGIN { exit !(t >= 0.2) }' || fail "$name answered in $slow_time s, before its 200 ms"
done

stop_todo
echo "todo example: every route, exact bodies, a restart and 64 writers at once"
