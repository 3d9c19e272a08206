#!/usr/bin/env bash
# lirn on 1, 2 and 4 loops, on epoll and on io_uring, against nginx with as
# many workers: GET /api/health, every server pinned to the same N CPUs,
# wrk on other CPUs, the runs alternating (nginx, lirn on epoll, lirn on
# io_uring, every server once a round) so that a slow minute of this
# shared machine falls on all three. Run by hand from anywhere; never part
# of the tests.
#
#   bench/loops_nginx.sh                            # 3 rounds of 5 s, 1 2 4 loops: about 3 minutes
#   LOOPS=4 SERVER_CPUS=11-14 WRK_CPUS=6-9 CPU_LOCK=cpus.lock bench/loops_nginx.sh
#
# nginx answers from bench/nginx_health.conf (a fixed 200 "OK" with a head
# like fixture_server's), started with its master in the foreground and
# stopped by its PID; lirn is bench/threaded_server PORT N 4096 POLLER, the
# fixture application served by listen(settings), each loop with a
# listening socket of its own as each nginx worker has. BUILD_DIR must be a
# Release build configured with -DLIRN_POLLER=uring for the io_uring runs
# (without it they serve on epoll, and the report says so).
#
# Settings (environment):
#   LOOPS        the loop (and worker) counts, in order ("1 2 4")
#   SERVER_CPUS  the CPUs the servers run on, N loops on the first N (the
#                first 4 this script may use)
#   WRK_CPUS     wrk's CPUs, a thread each (the next 4 after SERVER_CPUS's)
#   CPU_LOCK     a lock file held (flock) while each loop count's servers
#                run, for CPUs shared with other work; none when empty
#   CONNS        connections, the same for every N (256)
#   DURATION     seconds per wrk run (5)   ROUNDS rounds (3, at least 3)
#   WARMUP       seconds of warm-up per server, not counted (1)
#   BASE_PORT    the servers serve BASE_PORT .. BASE_PORT + 2 (18510)
#   BUILD_DIR    (build-release)
#
# Everything talks to 127.0.0.1 only, every wrk run is bounded, and only
# processes started here are stopped, by their PIDs.
set -euo pipefail

LOOPS=${LOOPS:-1 2 4}
CONNS=${CONNS:-256}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
WARMUP=${WARMUP:-1}
BASE_PORT=${BASE_PORT:-18510}
CPU_LOCK=${CPU_LOCK:-}
OPEN_CONNS=0 # load_common.sh's open10k, not used here

root=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build-release}
case $BUILD_DIR in /*) build=$BUILD_DIR ;; *) build=$root/$BUILD_DIR ;; esac

log() { echo "loops_nginx: $*" >&2; }
for v in CONNS DURATION ROUNDS WARMUP BASE_PORT; do
  [[ ${!v} =~ ^[0-9]+$ ]] || { log "$v must be a whole number"; exit 2; }
done
((DURATION >= 1 && ROUNDS >= 3 && CONNS >= 1)) ||
  { log "DURATION and CONNS must be at least 1 and ROUNDS at least 3"; exit 2; }
for n in $LOOPS; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { log "LOOPS ('$LOOPS') must be whole numbers from 1"; exit 2; }
done

. "$root/bench/load_common.sh"

# "0-3,8" -> 0 1 2 3 8
expand_cpus() {
  local r lo hi c out=()
  IFS=, read -ra ranges <<<"$1"
  for r in "${ranges[@]}"; do
    lo=${r%-*}; hi=${r#*-}
    for ((c = lo; c <= hi; c++)); do out+=("$c"); done
  done
  echo "${out[*]}"
}

load_cpus
if [ -n "${SERVER_CPUS:-}" ]; then
  read -ra server_cpus <<<"$(expand_cpus "$SERVER_CPUS")"
else
  server_cpus=("${cpus[@]:0:4}")
fi
if [ -n "${WRK_CPUS:-}" ]; then
  read -ra wrk_cpus <<<"$(expand_cpus "$WRK_CPUS")"
else
  wrk_cpus=("${cpus[@]:${#server_cpus[@]}:4}")
fi
((${#wrk_cpus[@]} >= 1)) || { log "no CPU is left for wrk: set WRK_CPUS"; exit 2; }
for c in "${wrk_cpus[@]}"; do
  for s in "${server_cpus[@]}"; do
    [ "$c" != "$s" ] || { log "WRK_CPUS and SERVER_CPUS share CPU $c: wrk must not run on the servers' CPUs"; exit 2; }
  done
done
for n in $LOOPS; do
  ((n <= ${#server_cpus[@]})) ||
    { log "$n loops need $n server CPUs; SERVER_CPUS has ${#server_cpus[@]} (${server_cpus[*]})"; exit 2; }
done
WRK_LIST=$(IFS=,; echo "${wrk_cpus[*]}")
wrk_threads=${#wrk_cpus[@]}

command -v wrk >/dev/null 2>&1 || { log "wrk is not installed: apt-get install wrk"; exit 1; }
NGINX=$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { log "nginx is not installed: apt-get install nginx-light"; exit 1; }
threaded_bin=$build/bench/threaded_server
[ -x "$threaded_bin" ] ||
  { log "$threaded_bin is not built: cmake -S . -B $BUILD_DIR -DCMAKE_BUILD_TYPE=Release -DLIRN_POLLER=uring && cmake --build $BUILD_DIR --target threaded_server"; exit 1; }

declare -A cpu_of port_of pid_of
servers=(nginx lirn-epoll lirn-uring)
i=0
for s in "${servers[@]}"; do
  port_of[$s]=$((BASE_PORT + i))
  i=$((i + 1))
  if port_busy "${port_of[$s]}"; then
    log "port ${port_of[$s]} ($s) is already in use; stop what listens there or choose another BASE_PORT"
    exit 1
  fi
done

load_begin
write_wrk_scripts

# The temporary folders nginx would otherwise make under its compiled-in
# prefix, for the modules it has.
nginx_temp_paths() {
  local dir=$1 m paths="client_body_temp_path $dir/body;"
  for m in proxy fastcgi uwsgi scgi; do
    if ! "$NGINX" -V 2>&1 | grep -q -- "--without-http_${m}_module"; then
      paths+=" ${m}_temp_path $dir/$m;"
    fi
  done
  echo "$paths"
}

# CPU time of a process and of its children (nginx's workers), in ticks.
tree_ticks() {
  local t=0 p
  for p in "$1" $(cat "/proc/$1/task/"*/children 2>/dev/null); do
    t=$((t + $(cpu_ticks "$p" 2>/dev/null || echo 0)))
  done
  echo "$t"
}

# One wrk run; appends "loops round server rps p50 p99 errors status cpu%" to results.
run_wrk() {
  local n=$1 round=$2 server=$3 secs=$4 out t0 t1 w0 w1 line
  t0=$(tree_ticks "${pid_of[$server]}"); w0=$(date +%s%N)
  out=$(timeout $((secs + 30)) taskset -c "$WRK_LIST" \
    wrk -t"$wrk_threads" -c"$CONNS" -d"${secs}s" -s "$tmp/report.lua" \
    "http://127.0.0.1:${port_of[$server]}/api/health" 2>&1) || true
  t1=$(tree_ticks "${pid_of[$server]}"); w1=$(date +%s%N)
  line=$(grep '^RESULT' <<<"$out" || true)
  if [ -z "$line" ]; then
    log "wrk gave no result for $server on $n loops:"; echo "$out" >&2
    line="RESULT 0 0 0 -1 0"
  fi
  [ "$round" != warmup ] || return 0
  read -r _ rps p50 p99 errs status <<<"$line"
  echo "$n $round $server $rps $p50 $p99 $errs $status $(((t1 - t0) * 100 * 1000000000 / (clk_tck * (w1 - w0))))" >>"$tmp/results"
}

stop_server() {  # by the PID this script started; nginx's master stops its workers
  local p=${pid_of[$1]}
  kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  forget "$p"
}

: >"$tmp/results"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
uring_note=
for n in $LOOPS; do
  on=$(IFS=,; echo "${server_cpus[*]:0:n}")
  for s in "${servers[@]}"; do cpu_of[$s]=$on; done
  if [ -n "$CPU_LOCK" ]; then
    exec {lock_fd}>"$CPU_LOCK"
    log "$n loops: waiting for $CPU_LOCK"
    flock "$lock_fd"
  fi
  dir=$tmp/nginx$n
  mkdir -p "$dir"
  sed -e "s|@WORKERS@|$n|; s|@DIR@|$dir|g; s|@PORT@|${port_of[nginx]}|; s|@TEMP_PATHS@|$(nginx_temp_paths "$dir")|" \
    "$root/bench/nginx_health.conf" >"$dir/nginx.conf"
  start_server nginx "$NGINX" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
  start_server lirn-epoll "$threaded_bin" "${port_of[lirn-epoll]}" "$n" 4096 epoll
  start_server lirn-uring "$threaded_bin" "${port_of[lirn-uring]}" "$n" 4096 uring
  if grep -q "io_uring not used" "$tmp/lirn-uring.log"; then
    uring_note=$(grep -m1 "io_uring not used" "$tmp/lirn-uring.log")
  fi
  log "$n loops on CPUs $on, wrk on CPUs $WRK_LIST ($wrk_threads threads), $CONNS connections"
  if ((WARMUP > 0)); then
    for s in "${servers[@]}"; do run_wrk "$n" warmup "$s" "$WARMUP"; done
  fi
  for ((r = 1; r <= ROUNDS; r++)); do
    for s in "${servers[@]}"; do
      log "$n loops, round $r/$ROUNDS: $s"
      run_wrk "$n" "$r" "$s" "$DURATION"
    done
  done
  for s in "${servers[@]}"; do stop_server "$s"; done
  if [ -n "$CPU_LOCK" ]; then
    flock -u "$lock_fd"
    exec {lock_fd}>&-
  fi
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

field() { awk -v n="$1" -v s="$2" -v c="$3" '$1 == n && $3 == s {print $c}' "$tmp/results"; }
ratios() {  # loops server-a server-b -> rps(a) / rps(b) of every round
  awk -v n="$1" -v a="$2" -v b="$3" '$1 == n && $3 == a {x[$2] = $4} $1 == n && $3 == b {y[$2] = $4}
    END {for (r in x) if (y[r] > 0) print x[r] / y[r]}' "$tmp/results"
}
first=${LOOPS%% *}

echo
echo "## lirn on N loops against nginx with N workers: $ROUNDS rounds x ${DURATION}s, runs alternating"
echo
echo "GET /api/health, $CONNS connections; N loops on the first N of CPUs ${server_cpus[*]}, wrk on CPUs"
echo "$WRK_LIST ($wrk_threads threads); 127.0.0.1 only; kernel $(uname -r); $(nginx -v 2>&1 | sed 's/.*: //')."
echo "Load average (1, 5, 15 min) before: $load_before; after: $load_after."
[ -z "$uring_note" ] || echo "lirn-uring served on epoll: $uring_note"
echo "A ratio is of one round's runs, one after the other; \"/ $first loop(s)\" compares medians."
echo
echo "| loops | server | req/s: min / median / max | / nginx: min / median / max | / $first loop(s) | server CPU % (of N x 100) | req per CPU-second / nginx's | p50 / p99 | socket errors |"
echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|"
for n in $LOOPS; do
  for s in "${servers[@]}"; do
    if [ "$s" = nginx ]; then ratio=1; else ratio=$(ratios "$n" "$s" nginx | spread); fi
    med=$(field "$n" "$s" 4 | median)
    base=$(field "$first" "$s" 4 | median)
    scale=$(awk -v a="$med" -v b="$base" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}')
    # Requests per second of the servers' CPU time, each round's against
    # nginx's: what a server does with the CPU it had, leaving out time it
    # waited for wrk or lost to other work.
    per_cpu=$(awk -v n="$n" -v a="$s" '$1 == n && $3 == a && $9 > 0 {x[$2] = $4 / $9}
      $1 == n && $3 == "nginx" && $9 > 0 {y[$2] = $4 / $9}
      END {for (r in x) if (y[r] > 0) print x[r] / y[r]}' "$tmp/results" | median)
    echo "| $n | $s | $(field "$n" "$s" 4 | awk '{printf "%.0f\n", $1}' | spread | sed 's/\.00//g')" \
         "| $ratio | $scale | $(field "$n" "$s" 9 | median) | $(printf '%.2f' "$per_cpu") | $(lat "$(field "$n" "$s" 5 | median)") / $(lat "$(field "$n" "$s" 6 | median)")" \
         "| $(field "$n" "$s" 7 | awk '{t += $1} END {print t + 0}') |"
  done
done
echo
echo "Server CPU near N x 100 % means the servers were the limit; well below, wrk, the kernel or"
echo "other work on the machine was, and the req/s say more about the machine than the servers."
