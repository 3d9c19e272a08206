#!/usr/bin/env bash
# Load comparison of fixture_server (lirn) against nginx and the floor
# (bench/floor_server.c, which answers every request head with fixed bytes).
# Run by hand from anywhere; never part of the tests.
#
#   bench/load.sh                      # 3 rounds of 5 s runs, about 13 minutes
#   DURATION=2 ROUNDS=3 bench/load.sh  # quicker
#   SCENARIOS=post16k bench/load.sh    # only the scenarios named
#   SCENARIOS=threads bench/load.sh    # lirn against nginx on 1, 2 and 4 threads
#   SCENARIOS=health256,open10k bench/load.sh  # 256 busy conns beside 10,000 idle ones
#   PERF=1 bench/load.sh               # also profile fixture_server under load
#
# Settings (environment):
#   DURATION     seconds per wrk run (5)       ROUNDS   interleaved rounds (3)
#   WARMUP       seconds of warm-up per server (1)
#   WRK_THREADS  most wrk threads to use (4)   HOLD_CONNS  idle connections for the memory figure (1000)
#   NGINX_PORT   (18080)  FLOOR_PORT (18081); fixture_server always serves 9999
#   BUILD_DIR    (build-release)               PERF     1: perf record fixture_server afterwards
#   SCENARIOS    names separated by commas or spaces (all): health1 health64
#                health256 users pipeline notfound post16k open10k threads
#   OPEN_CONNS   idle connections held open in open10k (10000)
#   OPEN_PORT    (18082): open10k serves lirn with bench/threaded_server there
#   THREADS_PORT (18090): the thread runs serve lirn on THREADS_PORT + T and
#                nginx on THREADS_PORT + 10 + T
#   NETNS        1: run in a network namespace of its own (root only), so that
#                other programs on the machine using these ports (tests start
#                servers on 9999) neither block the run nor see its servers
#
# Every server is pinned to a CPU of its own when there are at least four
# (one CPU is left for wrk), otherwise all share the first CPU; wrk runs on
# the remaining CPUs. Only one server is under load at any time. Everything
# talks to 127.0.0.1 only, and only processes started here are stopped.
#
# open10k: bench/hold_connections opens OPEN_CONNS keep-alive connections to
# the server, asks once on each and holds them idle while wrk drives 256
# more on /api/health; the report gives its req/s against the same server's
# 256-connection figure of the same round. fixture_server keeps to 1,024
# descriptors, so for lirn this scenario serves the fixture application with
# bench/threaded_server on one thread (on lirn's CPU, its connection limit
# raised), whose own 256-connection figure is measured in every round as the
# reference. The scenario is left out, and the log says why, when the
# descriptor limit or the local port range cannot fit the connections.
#
# The thread runs ("threads") serve the fixture application with
# bench/threaded_server on T = 1, 2 and 4 threads, and nginx with
# worker_processes T, each pinned to the same first T CPUs; wrk runs on up
# to 3 T of the others with a thread per CPU (one wrk thread answers for
# about 60-90k req/s). A T without T CPUs left over for wrk is not measured,
# and the report says so. WRK_THREADS does not apply to them.
set -euo pipefail

DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
WARMUP=${WARMUP:-1}
WRK_THREADS=${WRK_THREADS:-4}
HOLD_CONNS=${HOLD_CONNS:-1000}
HOLD_SECS=3
OPEN_CONNS=${OPEN_CONNS:-10000}
OPEN_PORT=${OPEN_PORT:-18082}
LIRN_PORT=9999
NGINX_PORT=${NGINX_PORT:-18080}
FLOOR_PORT=${FLOOR_PORT:-18081}
PERF=${PERF:-0}
NETNS=${NETNS:-0}
SCENARIOS=${SCENARIOS:-all}
THREADS_PORT=${THREADS_PORT:-18090}

root=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build-release}
case $BUILD_DIR in /*) build=$BUILD_DIR ;; *) build=$root/$BUILD_DIR ;; esac

for v in DURATION ROUNDS WARMUP WRK_THREADS HOLD_CONNS OPEN_CONNS NGINX_PORT FLOOR_PORT OPEN_PORT THREADS_PORT; do
  [[ ${!v} =~ ^[0-9]+$ ]] || { echo "load: $v must be a whole number" >&2; exit 2; }
done
((DURATION >= 1 && ROUNDS >= 1 && WRK_THREADS >= 1 && OPEN_CONNS >= 1)) ||
  { echo "load: DURATION, ROUNDS, WRK_THREADS, OPEN_CONNS >= 1" >&2; exit 2; }

log() { echo "load: $*" >&2; }

# The scenarios, and the steps bench/paired.sh takes as well.
. "$root/bench/load_common.sh"
servers=(lirn nginx floor)

selected=() want_threads=0
if [ "$SCENARIOS" = all ]; then
  selected=("${!scenario_keys[@]}"); want_threads=1
else
  for want in ${SCENARIOS//,/ }; do
    found=
    [ "$want" = threads ] && { want_threads=1; found=1; }
    for si in "${!scenario_keys[@]}"; do
      [ "${scenario_keys[$si]}" = "$want" ] && { selected+=("$si"); found=1; }
    done
    [ -n "$found" ] || { log "unknown scenario '$want'; known: ${scenario_keys[*]} threads"; exit 2; }
  done
fi

load_tools
load_enter_netns "$root/bench/load.sh"
load_build

want_open=0 want_h256=0
for si in "${selected[@]}"; do
  [ "$si" = "$open_si" ] && want_open=1
  [ "$si" = "$h256_si" ] && want_h256=1
done

# wrk, the servers and the memory helpers each need descriptors.
most_held=$((want_open == 1 && OPEN_CONNS > HOLD_CONNS ? OPEN_CONNS : HOLD_CONNS))
want_fds=$((most_held + 1024))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want_fds" ]; then
  ulimit -n "$want_fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
# open10k: the holder and the server each need a descriptor per held
# connection and wrk's 256 besides; the holder's connections and wrk's take
# a local port each (ports in TIME_WAIT from earlier rounds are reused on
# loopback unless net.ipv4.tcp_tw_reuse is 0, and then still fit twice).
load_fit_open10k

# --- CPUs -------------------------------------------------------------------
load_cpus
if [ ${#cpus[@]} -lt 2 ]; then
  log "needs at least two CPUs (one for the server, one for wrk)"; exit 1
fi
declare -A cpu_of
if [ ${#cpus[@]} -ge 4 ]; then
  cpu_of[lirn]=${cpus[0]}; cpu_of[nginx]=${cpus[1]}; cpu_of[floor]=${cpus[2]}
  wrk_cpus=("${cpus[@]:3}")
else
  cpu_of[lirn]=${cpus[0]}; cpu_of[nginx]=${cpus[0]}; cpu_of[floor]=${cpus[0]}
  wrk_cpus=("${cpus[@]:1}")
fi
cpu_of[lirnt]=${cpu_of[lirn]}  # open10k's lirn; never under load beside fixture_server
wrk_cpu_list=$(IFS=,; echo "${wrk_cpus[*]}")
max_threads=$((${#wrk_cpus[@]} < WRK_THREADS ? ${#wrk_cpus[@]} : WRK_THREADS))

# --- servers ----------------------------------------------------------------
load_begin
declare -A pid_of port_of
port_of[lirn]=$LIRN_PORT; port_of[nginx]=$NGINX_PORT; port_of[floor]=$FLOOR_PORT
port_of[lirnt]=$OPEN_PORT

thread_counts=(1 2 4)
check=()
((${#selected[@]} == 0)) || check=(lirn nginx floor)
[ "$want_open" = 0 ] || check+=(lirnt)
if [ "$want_threads" = 1 ]; then
  for t in "${thread_counts[@]}"; do
    port_of[lirn$t]=$((THREADS_PORT + t)); port_of[nginx$t]=$((THREADS_PORT + 10 + t))
    check+=("lirn$t" "nginx$t")
  done
fi
for s in "${check[@]}"; do
  if port_busy "${port_of[$s]}"; then
    log "port ${port_of[$s]} ($s) is already in use; stop what listens there or choose another port"
    exit 1
  fi
done

write_nginx_conf $((most_held + 1024))
write_wrk_scripts

# One wrk run; appends "round scenario server rps p50 p99 errors status cpu%" to results.
run_wrk() {
  local round=$1 si=$2 server=$3 secs=$4 conns path script threads out t0 t1 w0 w1 line
  IFS='|' read -r _ conns path script <<<"${scenarios[$si]}"
  threads=$((conns < max_threads ? conns : max_threads))
  t0=$(cpu_ticks "${pid_of[$server]}"); w0=$(date +%s%N)
  out=$(timeout $((secs + 30)) taskset -c "$wrk_cpu_list" \
    wrk -t"$threads" -c"$conns" -d"${secs}s" -s "$tmp/$script.lua" \
    "http://127.0.0.1:${port_of[$server]}$path" 2>&1) || true
  t1=$(cpu_ticks "${pid_of[$server]}"); w1=$(date +%s%N)
  line=$(grep '^RESULT' <<<"$out" || true)
  if [ -z "$line" ]; then
    log "wrk gave no result for $server / ${scenarios[$si]%%|*}:"; echo "$out" >&2
    line="RESULT 0 0 0 -1 0"
  fi
  [[ $round =~ ^[0-9]+$ ]] || return 0  # warm-up and profile runs are not counted
  read -r _ rps p50 p99 errs status <<<"$line"
  echo "$round $si $server $rps $p50 $p99 $errs $status $(( (t1 - t0) * 100 * 1000000000 / (clk_tck * (w1 - w0)) ))" >>"$tmp/results"
}
field() {  # scenario server column -> the values of all rounds
  awk -v si="$1" -v s="$2" -v c="$3" '$2 == si && $3 == s {print $c}' "$tmp/results"
}
ratios() {  # scenario-a server-a scenario-b server-b -> rps(a) / rps(b) of every round
  awk -v sa="$1" -v a="$2" -v sb="$3" -v b="$4" '$2 == sa && $3 == a {x[$1] = $4} $2 == sb && $3 == b {y[$1] = $4}
    END {for (r in x) if (y[r] > 0) print x[r] / y[r]}' "$tmp/results"
}
ratio() { ratios "$1" "$2" "$1" "$3" | median; }  # scenario server-a server-b -> median over rounds
# The server measured for a scenario's column: open10k's lirn is threaded_server.
who() { if [ "$1" = "$open_si" ] && [ "$2" = lirn ]; then echo lirnt; else echo "$2"; fi; }

# --- several threads ------------------------------------------------------
# CPU ticks of a process and its children (nginx's workers); a process
# that is gone counts nothing.
tree_ticks() {
  local p t=0 v
  for p in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    v=$(cpu_ticks "$p" 2>/dev/null || true)
    t=$((t + ${v:-0}))
  done
  echo "$t"
}

# name | connections | path | script
thread_scenarios=(
  "GET /api/health, 256 conns|256|/api/health|report"
  "GET /api/users/<random id>, 256 conns|256|/|users"
)

# One wrk run against lirnT or nginxT; appends
# "round threads scenario server rps p50 p99 errors status cpu%" to tresults,
# the CPU share as a percentage of the T CPUs the server has.
run_wrk_threads() {
  local round=$1 t=$2 si=$3 server=$4 secs=$5 conns path script out t0 t1 w0 w1 line
  IFS='|' read -r _ conns path script <<<"${thread_scenarios[$si]}"
  t0=$(tree_ticks "${pid_of[$server$t]}"); w0=$(date +%s%N)
  out=$(timeout $((secs + 30)) taskset -c "${twrk_cpus[$t]}" \
    wrk -t"${twrk_threads[$t]}" -c"$conns" -d"${secs}s" -s "$tmp/$script.lua" \
    "http://127.0.0.1:${port_of[$server$t]}$path" 2>&1) || true
  t1=$(tree_ticks "${pid_of[$server$t]}"); w1=$(date +%s%N)
  line=$(grep '^RESULT' <<<"$out" || true)
  if [ -z "$line" ]; then
    log "wrk gave no result for $server on $t threads / ${thread_scenarios[$si]%%|*}:"; echo "$out" >&2
    line="RESULT 0 0 0 -1 0"
  fi
  [[ $round =~ ^[0-9]+$ ]] || return 0  # warm-up runs are not counted
  read -r _ rps p50 p99 errs status <<<"$line"
  echo "$round $t $si $server $rps $p50 $p99 $errs $status $(( (t1 - t0) * 100 * 1000000000 / (clk_tck * (w1 - w0) * t) ))" >>"$tmp/tresults"
}

if [ "$want_threads" = 1 ]; then
  # T server CPUs from the front, wrk on up to 3 T of the rest.
  declare -A twrk_cpus twrk_threads
  fitted=() skipped=()
  for t in "${thread_counts[@]}"; do
    if ((${#cpus[@]} < 2 * t)); then skipped+=("$t"); continue; fi
    n=$((${#cpus[@]} - t < 3 * t ? ${#cpus[@]} - t : 3 * t))
    cpu_of[lirn$t]=$(IFS=,; echo "${cpus[*]:0:t}"); cpu_of[nginx$t]=${cpu_of[lirn$t]}
    twrk_cpus[$t]=$(IFS=,; echo "${cpus[*]:t:n}"); twrk_threads[$t]=$n
    fitted+=("$t")
  done
  for t in "${skipped[@]}"; do
    log "threads: $t server CPUs and $t more for wrk do not fit in ${#cpus[@]} CPUs; $t threads not measured"
  done
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)

  # nginx as the thread runs serve it: a master and T workers, each worker
  # with a listening socket of its own (reuseport), as lirn's threads have.
  for t in "${fitted[@]}"; do
    mkdir -p "$tmp/nginx$t"
    temp_paths=${nginx_temp_paths//"$tmp/nginx/"/"$tmp/nginx$t/"}
    cat >"$tmp/nginx$t/nginx.conf" <<NGINX
daemon off;
worker_processes $t;
pid $tmp/nginx$t/nginx.pid;
error_log $tmp/nginx$t/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  $temp_paths
  default_type text/plain;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:${port_of[nginx$t]} reuseport;
    location / { return 200 "OK"; }
  }
}
NGINX
    start_server "lirn$t" "$threaded_bin" "${port_of[lirn$t]}" "$t"
    start_server "nginx$t" "$NGINX" -p "$tmp/nginx$t" -e "$tmp/nginx$t/error.log" -c "$tmp/nginx$t/nginx.conf"
    log "threads $t: lirn pid ${pid_of[lirn$t]}, nginx pid ${pid_of[nginx$t]} on CPUs ${cpu_of[lirn$t]};" \
        "wrk on CPUs ${twrk_cpus[$t]} with ${twrk_threads[$t]} threads"
  done

  : >"$tmp/tresults"
  truns=$((${#fitted[@]} * ${#thread_scenarios[@]} * 2))
  log "threads: warm-up ${WARMUP}s per server, then $ROUNDS rounds of $truns runs of ${DURATION}s" \
      "(about $(( (ROUNDS * truns * (DURATION + 1) + 2 * ${#fitted[@]} * (WARMUP + 1)) / 60 + 1 )) min)"
  for t in "${fitted[@]}"; do
    if ((WARMUP > 0)); then
      for s in lirn nginx; do run_wrk_threads warmup "$t" 0 "$s" "$WARMUP"; done
    fi
  done
  for ((r = 1; r <= ROUNDS; r++)); do
    for t in "${fitted[@]}"; do
      for si in "${!thread_scenarios[@]}"; do
        for s in lirn nginx; do
          run_wrk_threads "$r" "$t" "$si" "$s" "$DURATION"
          sleep 0.5
        done
      done
    done
    log "threads: round $r of $ROUNDS done"
  done
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)

  tfield() {  # threads scenario server column -> the values of all rounds
    awk -v t="$1" -v si="$2" -v s="$3" -v c="$4" '$2 == t && $3 == si && $4 == s {print $c}' "$tmp/tresults"
  }
  tratio() {  # threads scenario -> median over rounds of rps(lirn) / rps(nginx)
    awk -v t="$1" -v si="$2" '$2 == t && $3 == si && $4 == "lirn" {x[$1] = $5} $2 == t && $3 == si && $4 == "nginx" {y[$1] = $5}
      END {for (r in x) if (y[r] > 0) print x[r] / y[r]}' "$tmp/tresults" | median
  }
  tcpu_ratio() {  # threads scenario -> median over rounds of the same per server CPU second
    awk -v t="$1" -v si="$2" '$2 == t && $3 == si && $4 == "lirn" && $10 > 0 {x[$1] = $5 / $10}
      $2 == t && $3 == si && $4 == "nginx" && $10 > 0 {y[$1] = $5 / $10}
      END {for (r in x) if (y[r] > 0) print x[r] / y[r]}' "$tmp/tresults" | median
  }
  echo
  echo "## lirn (threaded_server) vs nginx on several threads: ${ROUNDS} rounds x ${DURATION}s, medians"
  echo
  echo "Each server on the first T CPUs; nginx with worker_processes T and reuseport; 127.0.0.1 only."
  echo "Load average (1, 5, 15 min) before: $load_before; after: $load_after; ${#cpus[@]} CPUs."
  for t in "${skipped[@]}"; do echo "Not measured: $t threads ($((2 * t)) CPUs needed, ${#cpus[@]} here)."; done
  echo
  echo "| threads | wrk CPUs = threads | scenario | lirn req/s | nginx req/s | lirn / nginx | lirn / nginx per server CPU second | lirn p50 / p99 | nginx p50 / p99 | server CPU % of its T CPUs (lirn / nginx) | socket errors, status >= 400 (lirn / nginx) |"
  echo "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  for t in "${fitted[@]}"; do
    for si in "${!thread_scenarios[@]}"; do
      row="| $t | ${twrk_threads[$t]} | ${thread_scenarios[$si]%%|*} "
      for s in lirn nginx; do row+="| $(rps "$(tfield "$t" "$si" "$s" 5 | median)") "; done
      row+="| $(printf '%.2f' "$(tratio "$t" "$si")") "
      row+="| $(printf '%.2f' "$(tcpu_ratio "$t" "$si")") "
      for s in lirn nginx; do
        row+="| $(lat "$(tfield "$t" "$si" "$s" 6 | median)") / $(lat "$(tfield "$t" "$si" "$s" 7 | median)") "
      done
      row+="| $(tfield "$t" "$si" lirn 10 | median) / $(tfield "$t" "$si" nginx 10 | median) "
      e=()
      for s in lirn nginx; do
        e+=("$(tfield "$t" "$si" "$s" 8 | awk '{t += $1} END {print t + 0}'), $(tfield "$t" "$si" "$s" 9 | awk '{t += $1} END {print t + 0}')")
      done
      echo "$row| ${e[0]} / ${e[1]} |"
    done
  done
  first=${fitted[0]:-}
  if [ -n "$first" ]; then
    echo
    echo "| scenario | threads | lirn req/s vs $first thread(s) | nginx req/s vs $first thread(s) |"
    echo "|---|---:|---:|---:|"
    for si in "${!thread_scenarios[@]}"; do
      for t in "${fitted[@]}"; do
        [ "$t" = "$first" ] && continue
        row="| ${thread_scenarios[$si]%%|*} | $t "
        for s in lirn nginx; do
          row+="| $(awk -v a="$(tfield "$t" "$si" "$s" 5 | median)" -v b="$(tfield "$first" "$si" "$s" 5 | median)" \
            'BEGIN {if (b > 0) printf "%.2f", a / b; else printf "n/a"}') "
        done
        echo "$row|"
      done
    done
  fi
  echo
  echo "lirn answers /api/users/<id> with JSON, nginx with 200 \"OK\". Server CPU near 100 % of its"
  echo "CPUs means the server was the limit; well below means wrk, the kernel or other load was."
  echo "Per server CPU second: each round's req/s over the server's CPU share, which leaves out"
  echo "time the server spent waiting for load; it matches the plain ratio when both ran near 100 %."
fi

((${#selected[@]} > 0)) || exit 0

# --- lirn, nginx and the floor, one CPU each -------------------------------
start_server lirn "$lirn_bin"
start_server nginx "$NGINX" -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf"
start_server floor "$floor_bin" "$FLOOR_PORT"
log "servers: lirn pid ${pid_of[lirn]} on CPU ${cpu_of[lirn]}, nginx pid ${pid_of[nginx]} on CPU ${cpu_of[nginx]}," \
    "floor pid ${pid_of[floor]} on CPU ${cpu_of[floor]}; wrk on CPUs $wrk_cpu_list, up to $max_threads threads"
if [ "$want_open" = 1 ]; then
  start_server lirnt "$threaded_bin" "$OPEN_PORT" 1 $((OPEN_CONNS + 512))
  log "open10k: lirn is threaded_server pid ${pid_of[lirnt]} on CPU ${cpu_of[lirnt]}, port $OPEN_PORT"
fi

# --- memory with idle keep-alive connections --------------------------------
declare -A rss_idle rss_held rss_after
hold_open() {  # name: RSS while HOLD_CONNS answered connections stay open
  local name=$1 i hp
  "$hold_bin" "${port_of[$name]}" "$HOLD_CONNS" "$HOLD_SECS" >"$tmp/hold.out" 2>&1 &
  hp=$!
  started+=("$hp")
  for ((i = 0; i < 100; i++)); do  # at most about 10 s
    grep -q '^holding' "$tmp/hold.out" && break
    kill -0 "$hp" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q '^holding' "$tmp/hold.out"; then
    rss_held[$name]=$(rss_kb "${pid_of[$name]}")
  else
    rss_held[$name]="failed"; log "$name: $(cat "$tmp/hold.out")"
  fi
  wait "$hp" 2>/dev/null || true
  forget "$hp"
}
for s in lirn nginx floor; do
  rss_idle[$s]=$(rss_kb "${pid_of[$s]}")
  hold_open "$s"
done

# --- 256 busy connections beside many idle ones ----------------------------
# One open10k run: OPEN_CONNS keep-alive connections, each answered once,
# held idle by hold_connections while wrk drives the scenario's 256. Appends
# the wrk run to results as run_wrk does, and "round server still-open rss"
# to held: how many of the held connections the server still kept open when
# wrk had finished, and its VmRSS once they were all open.
open_wait=$((30 + OPEN_CONNS / 250))  # seconds to open them: about 5 s for 10,000 here
run_open() {  # round server
  local round=$1 name=$2 i hp still=n/a rss=n/a
  timeout $((open_wait + DURATION + 90)) "$hold_bin" "${port_of[$name]}" "$OPEN_CONNS" $((DURATION + 60)) \
    >"$tmp/open.out" 2>&1 &
  hp=$!
  started+=("$hp")
  for ((i = 0; i < 10 * open_wait; i++)); do
    grep -q '^holding' "$tmp/open.out" && break
    kill -0 "$hp" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q '^holding' "$tmp/open.out"; then
    rss=$(rss_kb "${pid_of[$name]}")
    run_wrk "$round" "$open_si" "$name" "$DURATION"
    # The holder reads nothing more: a connection the server closed
    # meanwhile sits in CLOSE_WAIT on its side, no longer established.
    if command -v ss >/dev/null 2>&1; then
      still=$(ss -Htn state established "dport = :${port_of[$name]}" 2>/dev/null | wc -l)
    fi
  else
    i=n/a
    command -v ss >/dev/null 2>&1 && i=$(ss -Htn state established "dport = :${port_of[$name]}" 2>/dev/null | wc -l)
    log "$name: $OPEN_CONNS connections not held within ${open_wait}s ($i open): $(cat "$tmp/open.out")"
    echo "$round $open_si $name 0 0 0 -1 0 0" >>"$tmp/results"
  fi
  kill "$hp" 2>/dev/null || true
  wait "$hp" 2>/dev/null || true
  forget "$hp"
  echo "$round $name $still $rss" >>"$tmp/held"
}
open_servers=(lirnt nginx floor)  # lirn's place taken by threaded_server

: >"$tmp/results"
: >"$tmp/held"
runs=$(( (${#selected[@]} - want_open) * ${#servers[@]} ))
# open10k: threaded_server's 256-connection reference, and nginx's and the
# floor's when health256 is not measured anyway; then the 3 runs, each after
# opening the connections.
((want_open == 0)) || runs=$((runs + 1 + 3 + (want_h256 == 1 ? 0 : 2)))
log "warm-up ${WARMUP}s per server, then $ROUNDS rounds of $runs runs of ${DURATION}s" \
    "(about $(( (ROUNDS * (runs * (DURATION + 1) + want_open * 3 * (OPEN_CONNS / 2000 + 1)) + 4 * (WARMUP + 1)) / 60 + 1 )) min)"
if ((WARMUP > 0)); then
  warm_si=${selected[0]}
  [ "$warm_si" != "$open_si" ] || warm_si=$h256_si
  for s in "${servers[@]}"; do run_wrk warmup "$warm_si" "$s" "$WARMUP"; done
  [ "$want_open" = 0 ] || run_wrk warmup "$h256_si" lirnt "$WARMUP"
fi
for ((r = 1; r <= ROUNDS; r++)); do
  for si in "${selected[@]}"; do
    if [ "$si" = "$open_si" ]; then
      ref=(lirnt)
      [ "$want_h256" = 1 ] || ref+=(nginx floor)
      for s in "${ref[@]}"; do
        run_wrk "$r" "$h256_si" "$s" "$DURATION"
        sleep 0.5
      done
      for s in "${open_servers[@]}"; do
        run_open "$r" "$s"
        sleep 1  # the server closes the held connections meanwhile
      done
      continue
    fi
    for s in "${servers[@]}"; do
      run_wrk "$r" "$si" "$s" "$DURATION"
      sleep 0.5  # let TIME_WAIT sockets and the server settle between runs
    done
  done
  log "round $r of $ROUNDS done"
done
for s in "${servers[@]}"; do rss_after[$s]=$(rss_kb "${pid_of[$s]}"); done


# --- report -----------------------------------------------------------------

echo
echo "## lirn (fixture_server) vs nginx vs floor: ${ROUNDS} rounds x ${DURATION}s, medians"
echo
echo "wrk on CPUs $wrk_cpu_list (up to $max_threads threads); lirn on CPU ${cpu_of[lirn]}, nginx on CPU ${cpu_of[nginx]}, floor on CPU ${cpu_of[floor]}; 127.0.0.1 only."
echo
echo "| scenario | lirn req/s | nginx req/s | floor req/s | lirn p50 / p99 | nginx p50 / p99 | floor p50 / p99 | lirn / nginx | lirn / floor |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
for si in "${selected[@]}"; do
  row="| ${scenarios[$si]%%|*} "
  for s in "${servers[@]}"; do row+="| $(rps "$(field "$si" "$(who "$si" "$s")" 4 | median)") "; done
  for s in "${servers[@]}"; do
    row+="| $(lat "$(field "$si" "$(who "$si" "$s")" 5 | median)") / $(lat "$(field "$si" "$(who "$si" "$s")" 6 | median)") "
  done
  l=$(who "$si" lirn)
  row+="| $(printf '%.2f' "$(ratio "$si" "$l" nginx)") | $(printf '%.2f' "$(ratio "$si" "$l" floor)") |"
  echo "$row"
done
echo
echo "Each ratio is the median of the rounds' ratios; their spread over the rounds:"
echo
echo "| scenario | lirn / floor: min / median / max | lirn / nginx: min / median / max |"
echo "|---|---:|---:|"
for si in "${selected[@]}"; do
  l=$(who "$si" lirn)
  echo "| ${scenarios[$si]%%|*} | $(ratios "$si" "$l" "$si" floor | spread) | $(ratios "$si" "$l" "$si" nginx | spread) |"
done
echo
if [ "$want_open" = 1 ]; then
  echo "(*) $OPEN_CONNS keep-alive connections, each answered once, held open and idle by"
  echo "bench/hold_connections during the run; lirn there is bench/threaded_server on one thread"
  echo "(fixture_server keeps to 1,024 descriptors), on lirn's CPU. Against the same server's"
  echo "256 connections without them, in the same round (for lirn, threaded_server's own):"
  echo
  echo "| server | 256 conns req/s | with $OPEN_CONNS idle req/s | with / without: min / median / max | idle connections still open after the run (fewest) | VmRSS holding them |"
  echo "|---|---:|---:|---:|---:|---:|"
  for s in "${open_servers[@]}"; do
    label=$s
    [ "$s" != lirnt ] || label="lirn (threaded_server)"
    still=$(awk -v s="$s" '$2 == s {print $3}' "$tmp/held" | sort -g | head -1)
    rss=$(awk -v s="$s" '$2 == s && $4 != "n/a" {print $4}' "$tmp/held" | median)
    [ "$rss" = 0 ] && rss=n/a || rss+=" kB"
    echo "| $label | $(rps "$(field "$h256_si" "$s" 4 | median)") | $(rps "$(field "$open_si" "$s" 4 | median)")" \
         "| $(ratios "$open_si" "$s" "$h256_si" "$s" | spread) | ${still:-n/a} | $rss |"
  done
  echo
fi
echo "Pipelined latency is per batch of 16, and wrk's percentiles are unreliable there: its"
echo "coordinated-omission correction adds samples below the recorded minimum, so p99 comes out n/a."
echo "nginx and the floor answer every GET with 200 \"OK\";"
echo "lirn answers /api/users/<id> with JSON and /nonexistent with its 404 JSON."
echo "POST /api/users: lirn and nginx read the whole body into memory and answer 201 {\"created\": true}"
echo "(nginx through its mirror module, see the configuration); the floor drops the body's"
echo "Content-Length bytes unread and answers with its fixed 200."
echo
echo "| scenario | server CPU % (lirn / nginx / floor) | socket errors (lirn / nginx / floor) | status >= 400 (lirn / nginx / floor) |"
echo "|---|---:|---:|---:|"
for si in "${selected[@]}"; do
  cpu=() errs=() bad=()
  for s in "${servers[@]}"; do
    s=$(who "$si" "$s")
    cpu+=("$(field "$si" "$s" 9 | median)")
    errs+=("$(field "$si" "$s" 7 | awk '{t += $1} END {print t + 0}')")
    bad+=("$(field "$si" "$s" 8 | awk '{t += $1} END {print t + 0}')")
  done
  echo "| ${scenarios[$si]%%|*} | ${cpu[0]} / ${cpu[1]} / ${cpu[2]} | ${errs[0]} / ${errs[1]} / ${errs[2]} | ${bad[0]} / ${bad[1]} / ${bad[2]} |"
done
echo
echo "Server CPU near 100 % means the server was the limit; well below means wrk or the kernel was."
echo
echo "| resident memory (VmRSS) | lirn | nginx | floor |"
echo "|---|---:|---:|---:|"
echo "| idle, after start | ${rss_idle[lirn]} kB | ${rss_idle[nginx]} kB | ${rss_idle[floor]} kB |"
echo "| holding $HOLD_CONNS keep-alive connections, each answered once | ${rss_held[lirn]} kB | ${rss_held[nginx]} kB | ${rss_held[floor]} kB |"
echo "| after all load rounds | ${rss_after[lirn]} kB | ${rss_after[nginx]} kB | ${rss_after[floor]} kB |"

# --- optional profile -------------------------------------------------------
if [ "$PERF" = 1 ]; then
  if ! command -v perf >/dev/null 2>&1; then
    log "PERF=1 needs perf (Debian package linux-perf)"; exit 0
  fi
  log "profiling fixture_server for ${DURATION}s under GET /api/health, 64 conns"
  timeout $((DURATION + 30)) perf record -q -F 1999 -o "$tmp/perf.data" -p "${pid_of[lirn]}" -- sleep "$((DURATION + 1))" \
    >/dev/null 2>&1 &
  perf_pid=$!
  started+=("$perf_pid")
  sleep 0.3
  run_wrk profile 1 lirn "$DURATION"
  wait "$perf_pid" 2>/dev/null || true
  echo
  echo "### fixture_server profile (GET /api/health, 64 conns)"
  echo
  echo "Share of samples by binary, then the top symbols outside the kernel:"
  echo
  echo '```'
  perf report -i "$tmp/perf.data" -q --stdio --no-children --sort dso 2>/dev/null | grep -v '^$' | head -8
  echo
  perf report -i "$tmp/perf.data" -q --stdio --no-children --sort dso,sym 2>/dev/null |
    grep -v -e '^$' -e 'kernel.kallsyms' | head -30
  echo '```'
fi
