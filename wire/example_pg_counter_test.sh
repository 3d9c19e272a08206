#!/usr/bin/env bash
# examples/pg_counter against a PostgreSQL server of its own, made here in a
# temporary directory with the programs of Debian's postgresql package and
# stopped (pg_ctl stop, then its pid) on every way out. The server listens
# on a Unix socket in that directory, which only this test's user and the
# server's can reach (trusted there: the test's own psql checks), and on
# 127.0.0.1 on a free port, with a password (the example). It checks
# counters kept by bound parameters (a name full of SQL stays a name), an
# error of the server answered as such on a connection that goes on,
# /health answered at once while a query waits on the same loop, a query
# asked meanwhile waiting its turn, a client that gives up mid-query, and
# the connection made anew after the server restarted.
#
# Usage: example_pg_counter_test.sh <pg_counter program> <port>
source "$(dirname "$0")/example_lib.sh"
program=$1
port=$2

pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$pg_bin" ] || [ ! -x "$pg_bin/initdb" ] || [ ! -x "$pg_bin/pg_ctl" ] || [ ! -x "$pg_bin/psql" ]; then
  fail "the PostgreSQL server is not installed: apt-get install postgresql (scripts/setup.sh installs it)"
fi
# The server refuses to run as root: as root, it runs as the user the
# package made.
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || fail "there is no postgres user: apt-get install postgresql makes it"
  as_pg=(runuser -u postgres --)
fi

pg=$(mktemp -d "${TMPDIR:-/tmp}/lirn-pg.XXXXXX") || fail "cannot create a temporary directory"
stop_pg() {
  [ -f "$pg/data/postmaster.pid" ] || return 0
  local pid
  pid=$(head -n 1 "$pg/data/postmaster.pid")
  "${as_pg[@]}" "$pg_bin/pg_ctl" stop -D "$pg/data" -m fast -w -t 10 >/dev/null 2>&1 ||
    { [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; }
  return 0
}
trap 'stop_example; stop_pg; rm -rf "$work" "$pg"' EXIT
# A signal (ctest's time-out, ^C) ends the script by way of exit, so that
# the trap above runs then too: bash runs no EXIT trap for a signal that
# kills it.
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$password" >"$pg/password"
[ ${#as_pg[@]} -eq 0 ] || chown -R postgres: "$pg"
chmod 700 "$pg"
"${as_pg[@]}" "$pg_bin/initdb" -D "$pg/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
  --pwfile="$pg/password" --no-sync -E UTF8 --locale=C >"$pg/initdb.log" 2>&1 ||
  fail "initdb failed: $(tail -n 5 "$pg/initdb.log")"

# A free port: a few tries, in case another process takes the one picked.
pg_port=""
for _ in 1 2 3 4 5; do
  candidate=$((20000 + RANDOM % 40000))
  accepts "$candidate" && continue
  # -F: no fsync; the data is thrown away at the end.
  if "${as_pg[@]}" "$pg_bin/pg_ctl" start -D "$pg/data" -w -t 20 -l "$pg/server.log" \
    -o "-F -p $candidate -k $pg -c listen_addresses=127.0.0.1" >/dev/null 2>&1; then
    pg_port=$candidate
    break
  fi
done
[ -n "$pg_port" ] || fail "the PostgreSQL server did not start: $(tail -n 5 "$pg/server.log")"

# The test's own look at the server, over the socket.
sql() { "$pg_bin/psql" -X -A -t -h "$pg" -p "$pg_port" -U postgres -d postgres -c "$1"; }

PGPASSWORD=$password start_program "$program" "$port" "hostaddr=127.0.0.1 port=$pg_port dbname=postgres user=postgres"

ask /health
expect_answer 200 'ok'
ask /count/apples
expect_answer 200 'apples 1'
ask /count/apples
expect_answer 200 'apples 2'
ask /count/pears
expect_answer 200 'pears 1'
# SQL in a name is a name: it went as a parameter.
ask "/count/x'%3B%20DROP%20TABLE%20counters%3B%20--"
expect_answer 200 "x'; DROP TABLE counters; -- 1"
# libpq takes parameters as C strings: a NUL byte is refused before it
# could cut one short.
ask '/count/apples%00pears'
expect_answer 400 'a name cannot hold a NUL byte (%00)'
[ "$(sql "SELECT hits FROM counters WHERE name = 'apples'")" = 2 ] ||
  fail "the counters table lost apples: $(sql 'SELECT * FROM counters' 2>&1)"

# The server's own error, answered; the connection goes on serving.
ask '/sleep?seconds=soon'
[ "$status" = 503 ] || fail "a query the server refused was answered $status: $body"
grep -q 'invalid input syntax for type double precision' <<<"$body" ||
  fail "the answer does not say what the server said: $body"
ask /count/apples
expect_answer 200 'apples 3'
ask /sleep
expect_answer 200 'slept 0.2'

# While a query sleeps on the loop's connection, the loop answers /health
# at once: the query is running (the server says so) and still is after.
curl --silent --max-time 10 --noproxy '*' -o "$work/slept" "http://127.0.0.1:$port/sleep?seconds=1.5" &
sleeper=$!
running=""
for _ in $(seq 1 100); do
  running=$(sql "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%pg_sleep%' AND pid <> pg_backend_pid()")
  [ "$running" = 1 ] && break
  sleep 0.02
done
[ "$running" = 1 ] || fail "the sleeping query never reached the server"
health_time=$(curl --silent --max-time 5 --noproxy '*' -o "$work/health" -w '%{time_total}' "http://127.0.0.1:$port/health") ||
  fail "no answer to /health while a query waited"
[ "$(cat "$work/health")" = ok ] || fail "/health answered $(cat "$work/health")"
kill -0 "$sleeper" 2>/dev/null || fail "/health was answered only after the sleeping query (in $health_time s)"
[ "$(sql "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%pg_sleep%' AND pid <> pg_backend_pid()")" = 1 ] ||
  fail "the sleeping query ended before /health was answered (in $health_time s)"
# A query asked meanwhile waits its turn on the loop's connection.
curl --silent --max-time 10 --noproxy '*' -o "$work/queued" "http://127.0.0.1:$port/count/queued" &
queued=$!
wait "$sleeper" || fail "the sleeping request failed"
[ "$(cat "$work/slept")" = 'slept 1.5' ] || fail "the sleeping request answered $(cat "$work/slept")"
wait "$queued" || fail "the request queued behind the sleeping one failed"
[ "$(cat "$work/queued")" = 'queued 1' ] || fail "the queued request answered $(cat "$work/queued")"

# A client that gives up while its query runs: the result comes to nobody,
# and the connection serves the next query as before.
curl --silent --max-time 0.3 --noproxy '*' -o /dev/null "http://127.0.0.1:$port/sleep?seconds=0.6" &&
  fail "a 0.6 s query was answered within 0.3 s"
ask /count/apples
expect_answer 200 'apples 4'

# The server goes: a query is refused at once, saying why; once it is back,
# the next query connects again.
stop_pg
ask /count/apples
[ "$status" = 503 ] || fail "with the server gone, /count answered $status: $body"
grep -q '^database: ' <<<"$body" || fail "with the server gone, the answer says: $body"
"${as_pg[@]}" "$pg_bin/pg_ctl" start -D "$pg/data" -w -t 20 -l "$pg/server.log" \
  -o "-F -p $pg_port -k $pg -c listen_addresses=127.0.0.1" >/dev/null 2>&1 ||
  fail "the PostgreSQL server did not start again: $(tail -n 5 "$pg/server.log")"
ask /count/apples
expect_answer 200 'apples 5'
ask /health
expect_answer 200 'ok'

echo "pg_counter example: every answer as expected, /health answered in $health_time s while a query waited"
