#!/usr/bin/env bash
# fixture_server (lirn) against the floor (bench/floor_server.c), both under
# load at the same time, so that whatever slows this shared machine during a
# run slows both alike and their ratio keeps. Run by hand from anywhere;
# never part of the tests. bench/load.sh measures one server at a time.
#
#   bench/paired.sh                             # 6 rounds of 5 s runs, about 6 minutes
#   DURATION=2 ROUNDS=2 SCENARIOS=health64 bench/paired.sh   # a quick look
#   WITH_NGINX=1 bench/paired.sh                # nginx as a third, at the same time
#   NETNS=1 bench/paired.sh                     # apart from tests that use port 9999
#
# Settings (environment):
#   DURATION     seconds per wrk run (5)       ROUNDS   rounds (6)
#   WARMUP       seconds of warm-up (1)
#   WRK_THREADS  most wrk CPUs, and threads, per server (4)
#   WITH_NGINX   1: nginx (one worker) runs beside them on a CPU of its own (0)
#   SCENARIOS    names separated by commas or spaces, or "all", from health1
#                health64 health256 users pipeline notfound post16k open10k
#                (health64 health256 users pipeline notfound open10k)
#   OPEN_CONNS   idle connections held open in open10k (10000)
#   OPEN_PORT    (18082): open10k serves lirn with bench/threaded_server there
#   NGINX_PORT   (18080)  FLOOR_PORT (18081); fixture_server always serves 9999
#   BUILD_DIR    (build-release)
#   NETNS        1: run in a network namespace of its own (root only), so that
#                other programs on the machine using these ports (tests start
#                servers on 9999) neither block the run nor see its servers
#
# Lanes: each server has a lane, a CPU of its own for the server and a set
# of others, as many in every lane, for the wrk that drives it (a thread
# per CPU). All the servers' wrk runs start together and last as long; the
# round's ratio lirn / floor is of that simultaneous pair. The servers move
# to the next lane every round (lirn and the floor swap, with nginx they
# rotate), so none always has the better CPU; the report gives the ratio by
# lirn's lane too, and the geometric mean over each cycle of rounds in which
# the servers had every lane once, where a lane's steady advantage cancels
# out. ROUNDS is best a multiple of the lanes. It needs 4 CPUs (2 lanes of
# a server CPU and one wrk CPU), with nginx 6, and says so, measuring
# nothing, or leaving nginx out, when there are fewer. Everything talks to
# 127.0.0.1 only, every process started here is stopped by its PID, and
# every wait is bounded.
#
# open10k: bench/hold_connections opens OPEN_CONNS keep-alive connections
# to each server, asks once on each and holds them idle while each wrk
# drives 256 more on /api/health. fixture_server keeps to 1,024
# descriptors, so lirn there is bench/threaded_server on one thread with its
# connection limit raised, as in bench/load.sh, and in every round its pair
# with the floor at 256 connections without the idle ones is measured as
# well, the reference for the servers' own with / without figures.
set -euo pipefail

DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-6}
WARMUP=${WARMUP:-1}
WRK_THREADS=${WRK_THREADS:-4}
WITH_NGINX=${WITH_NGINX:-0}
OPEN_CONNS=${OPEN_CONNS:-10000}
OPEN_PORT=${OPEN_PORT:-18082}
LIRN_PORT=9999
NGINX_PORT=${NGINX_PORT:-18080}
FLOOR_PORT=${FLOOR_PORT:-18081}
NETNS=${NETNS:-0}
SCENARIOS=${SCENARIOS:-health64,health256,users,pipeline,notfound,open10k}

root=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build-release}
case $BUILD_DIR in /*) build=$BUILD_DIR ;; *) build=$root/$BUILD_DIR ;; esac

log() { echo "paired: $*" >&2; }

for v in DURATION ROUNDS WARMUP WRK_THREADS OPEN_CONNS NGINX_PORT FLOOR_PORT OPEN_PORT; do
  [[ ${!v} =~ ^[0-9]+$ ]] || { log "$v must be a whole number"; exit 2; }
done
((DURATION >= 1 && ROUNDS >= 1 && WRK_THREADS >= 1 && OPEN_CONNS >= 1)) ||
  { log "DURATION, ROUNDS, WRK_THREADS, OPEN_CONNS >= 1"; exit 2; }
[[ $WITH_NGINX = [01] ]] || { log "WITH_NGINX is 0 or 1"; exit 2; }

. "$root/bench/load_common.sh"

selected=()
[ "$SCENARIOS" != all ] || SCENARIOS=${scenario_keys[*]}
for want in ${SCENARIOS//,/ }; do
  found=
  for si in "${!scenario_keys[@]}"; do
    [ "${scenario_keys[$si]}" = "$want" ] && { selected+=("$si"); found=1; }
  done
  [ -n "$found" ] || { log "unknown scenario '$want'; known: ${scenario_keys[*]}"; exit 2; }
done
((${#selected[@]} > 0)) || { log "no scenario chosen"; exit 2; }
mapfile -t selected < <(printf '%s\n' "${selected[@]}" | sort -nu)

# --- CPUs and lanes ---------------------------------------------------------
# Decided first: with too few CPUs nothing is built or started.
load_cpus
servers=(lirn floor)  # the order the lanes rotate in; open10k's lirn is lirnt
notes=()  # logged once inside the namespace, not twice
if ((${#cpus[@]} < 4)); then
  log "needs at least 4 CPUs: one each for lirn and the floor and at least one wrk CPU for each;" \
      "this process may use ${#cpus[@]} (${cpus[*]}). Nothing measured."
  exit 1
fi
if [ "$WITH_NGINX" = 1 ]; then
  if ((${#cpus[@]} >= 6)); then
    servers+=(nginx)
  else
    notes+=("WITH_NGINX=1: nginx left out; three servers and a wrk CPU each need 6 CPUs, this process may use ${#cpus[@]}. Measuring lirn and the floor only.")
  fi
fi
lanes=${#servers[@]}
per_lane=$(((${#cpus[@]} - lanes) / lanes))
((per_lane <= WRK_THREADS)) || per_lane=$WRK_THREADS
lane_cpu=() lane_wrk=() lane_name=(A B C)
for ((l = 0; l < lanes; l++)); do
  lane_cpu[l]=${cpus[l]}
  lane_wrk[l]=$(IFS=,; echo "${cpus[*]:lanes + l * per_lane:per_lane}")
done
spare=$((${#cpus[@]} - lanes - lanes * per_lane))
# One wrk thread answers for about 60-90k req/s here, less than a server.
((per_lane >= 3)) ||
  notes+=("only $per_lane wrk CPU(s) per server: wrk may be the limit rather than the servers (see server CPU % in the report)")
((ROUNDS % lanes == 0)) ||
  notes+=("ROUNDS=$ROUNDS is not a multiple of $lanes: the servers will not have every lane equally often")

load_tools
load_enter_netns "$root/bench/paired.sh"
for note in "${notes[@]}"; do log "$note"; done
load_build

want_open=0
for si in "${selected[@]}"; do [ "$si" = "$open_si" ] && want_open=1; done

# Each server needs a descriptor per connection; in open10k OPEN_CONNS of
# them beside wrk's 256. The holders raise their own limits. connect()
# takes a local port per destination, so servers held at once share the
# range, as long as it fits one server's connections.
want_fds=$((want_open == 1 ? OPEN_CONNS + 1024 : 1024))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want_fds" ]; then
  ulimit -n "$want_fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
load_fit_open10k
((${#selected[@]} > 0)) || { log "nothing left to measure"; exit 1; }

# --- servers ----------------------------------------------------------------
load_begin
declare -A pid_of port_of cpu_of
port_of[lirn]=$LIRN_PORT; port_of[floor]=$FLOOR_PORT; port_of[nginx]=$NGINX_PORT
port_of[lirnt]=$OPEN_PORT
# Where each starts: its lane of the first round.
cpu_of[lirn]=${lane_cpu[0]}; cpu_of[lirnt]=${lane_cpu[0]}; cpu_of[floor]=${lane_cpu[1]}
cpu_of[nginx]=${lane_cpu[2]:-${lane_cpu[0]}}

check=("${servers[@]}")
[ "$want_open" = 0 ] || check+=(lirnt)
for s in "${check[@]}"; do
  if port_busy "${port_of[$s]}"; then
    log "port ${port_of[$s]} ($s) is already in use; stop what listens there, choose another port or use NETNS=1"
    exit 1
  fi
done

write_wrk_scripts
start_server lirn "$lirn_bin"
start_server floor "$floor_bin" "$FLOOR_PORT"
if [ "${servers[2]:-}" = nginx ]; then
  write_nginx_conf $((want_fds))
  start_server nginx "$NGINX" -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf"
fi
open_servers=(lirnt "${servers[@]:1}")  # lirn's place taken by threaded_server
if [ "$want_open" = 1 ]; then
  start_server lirnt "$threaded_bin" "$OPEN_PORT" 1 $((OPEN_CONNS + 512))
fi
for s in "${check[@]}"; do log "$s: pid ${pid_of[$s]}, port ${port_of[$s]}"; done
for ((l = 0; l < lanes; l++)); do
  log "lane ${lane_name[l]}: server on CPU ${lane_cpu[l]}, wrk on CPUs ${lane_wrk[l]}"
done
((spare == 0)) || log "$spare CPU(s) left unused: every lane alike, at most WRK_THREADS=$WRK_THREADS wrk CPUs in each"

# --- runs -------------------------------------------------------------------
rot=0  # the round's rotation: the k-th server of a run is on lane (k + rot) % lanes

# One run of the servers named, all at once, each pinned to its lane's CPU
# and driven by its own wrk on its lane's other CPUs; appends
# "round key server lane rps p50 p99 errors status cpu%" per server to results.
run_pair() {  # round key scenario server...
  local round=$1 key=$2 si=$3; shift 3
  local conns path script secs threads k s w0 w1 line rps p50 p99 errs status
  local -a names lane wpid t0
  IFS='|' read -r _ conns path script <<<"${scenarios[$si]}"
  secs=$DURATION
  [[ $round =~ ^[0-9]+$ ]] || secs=$WARMUP
  threads=$((conns < per_lane ? conns : per_lane))
  names=("$@")
  for k in "${!names[@]}"; do
    lane[k]=$(((k + rot) % lanes))
    kill -0 "${pid_of[${names[k]}]}" 2>/dev/null ||
      { log "${names[k]} (pid ${pid_of[${names[k]}]}) has exited:"; cat "$tmp/${names[k]}.log" >&2; exit 1; }
    taskset -a -p -c "${lane_cpu[lane[k]]}" "${pid_of[${names[k]}]}" >/dev/null
  done
  for k in "${!names[@]}"; do t0[k]=$(cpu_ticks "${pid_of[${names[k]}]}"); done
  w0=$(date +%s%N)
  for k in "${!names[@]}"; do
    timeout $((secs + 30)) taskset -c "${lane_wrk[lane[k]]}" \
      wrk -t"$threads" -c"$conns" -d"${secs}s" -s "$tmp/$script.lua" \
      "http://127.0.0.1:${port_of[${names[k]}]}$path" >"$tmp/wrk.$k" 2>&1 &
    wpid[k]=$!
    started+=("$!")
  done
  for k in "${!names[@]}"; do
    wait "${wpid[k]}" 2>/dev/null || true
    forget "${wpid[k]}"
  done
  w1=$(date +%s%N)
  for k in "${!names[@]}"; do
    s=${names[k]}
    line=$(grep '^RESULT' "$tmp/wrk.$k" || true)
    if [ -z "$line" ]; then
      log "wrk gave no result for $s / ${scenarios[$si]%%|*} (round $round):"; cat "$tmp/wrk.$k" >&2
      line="RESULT 0 0 0 -1 0"
    fi
    [[ $round =~ ^[0-9]+$ ]] || continue  # warm-up runs are not counted
    read -r _ rps p50 p99 errs status <<<"$line"
    echo "$round $key $s ${lane[k]} $rps $p50 $p99 $errs $status" \
         "$((($(cpu_ticks "${pid_of[$s]}") - t0[k]) * 100 * 1000000000 / (clk_tck * (w1 - w0))))" >>"$tmp/results"
  done
}

# open10k: each server gets its OPEN_CONNS held connections (the holder on
# its lane's wrk CPUs), then one run of all at once as run_pair. Appends
# "round server still-open rss" to held: how many held connections the
# server still kept open once wrk had finished, and its VmRSS holding them.
# A round in which a holder fails is not measured, and the log says why.
open_wait=$((30 + OPEN_CONNS / 250))  # seconds to open them: about 5 s for 10,000 here
run_open() {  # round
  local round=$1 k s i ok still n
  local -a hp rss
  for k in "${!open_servers[@]}"; do
    s=${open_servers[k]}
    timeout $((open_wait + DURATION + 90)) taskset -c "${lane_wrk[(k + rot) % lanes]}" \
      "$hold_bin" "${port_of[$s]}" "$OPEN_CONNS" $((DURATION + 60)) >"$tmp/open.$s" 2>&1 &
    hp[k]=$!
    started+=("$!")
  done
  for ((i = 0; i < 10 * open_wait; i++)); do
    ok=1
    for k in "${!open_servers[@]}"; do
      s=${open_servers[k]}
      grep -q '^holding' "$tmp/open.$s" && continue
      ok=0
      kill -0 "${hp[k]}" 2>/dev/null || break 2
    done
    ((ok == 0)) || break
    sleep 0.1
  done
  ok=1
  for k in "${!open_servers[@]}"; do
    s=${open_servers[k]}
    grep -q '^holding' "$tmp/open.$s" && continue
    ok=0 n=n/a
    command -v ss >/dev/null 2>&1 && n=$(ss -Htn state established "dport = :${port_of[$s]}" 2>/dev/null | wc -l)
    log "round $round: $s: $OPEN_CONNS connections not held within ${open_wait}s ($n open): $(cat "$tmp/open.$s")"
  done
  if ((ok == 1)); then
    for k in "${!open_servers[@]}"; do rss[k]=$(rss_kb "${pid_of[${open_servers[k]}]}"); done
    run_pair "$round" open10k "$open_si" "${open_servers[@]}"
    for k in "${!open_servers[@]}"; do
      s=${open_servers[k]} still=n/a
      # The holder reads nothing more: a connection the server closed
      # meanwhile sits in CLOSE_WAIT on its side, no longer established.
      command -v ss >/dev/null 2>&1 &&
        still=$(ss -Htn state established "dport = :${port_of[$s]}" 2>/dev/null | wc -l)
      echo "$round $s $still ${rss[k]}" >>"$tmp/held"
    done
  else
    log "round $round: open10k not measured"
  fi
  for k in "${!open_servers[@]}"; do kill "${hp[k]}" 2>/dev/null || true; done
  for k in "${!open_servers[@]}"; do
    wait "${hp[k]}" 2>/dev/null || true
    forget "${hp[k]}"
  done
}

: >"$tmp/results"
: >"$tmp/held"
per_round=$(( (${#selected[@]} - want_open) * (DURATION + 1) + want_open * (2 * DURATION + 4 + OPEN_CONNS / 2000) ))
log "warm-up ${WARMUP}s, then $ROUNDS rounds of ${#selected[@]} scenarios, ${DURATION}s per run," \
    "${#servers[@]} servers at once (about $(( (ROUNDS * per_round + 2 * (WARMUP + 1)) / 60 + 1 )) min)"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
if ((WARMUP > 0)); then
  warm_si=${selected[0]}
  [ "$warm_si" != "$open_si" ] || warm_si=$h256_si
  run_pair warmup warmup "$warm_si" "${servers[@]}"
  [ "$want_open" = 0 ] || run_pair warmup warmup "$h256_si" "${open_servers[@]}"
fi
for ((r = 1; r <= ROUNDS; r++)); do
  rot=$(((r - 1) % lanes))
  for si in "${selected[@]}"; do
    if [ "$si" = "$open_si" ]; then
      run_pair "$r" open10k_ref "$h256_si" "${open_servers[@]}"
      sleep 0.5
      run_open "$r"
      sleep 1  # the servers close the held connections meanwhile
    else
      run_pair "$r" "${scenario_keys[$si]}" "$si" "${servers[@]}"
      sleep 0.5  # let TIME_WAIT sockets and the servers settle between runs
    fi
  done
  log "round $r of $ROUNDS done"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# --- report -----------------------------------------------------------------
field() {  # key server column -> the values of all rounds
  awk -v k="$1" -v s="$2" -v c="$3" '$2 == k && $3 == s {print $c}' "$tmp/results"
}
# key server-a server-b [lane of a] -> rps(a) / rps(b) of every round (in
# which a had that lane); a round with no figure for b is left out.
ratios() {
  awk -v k="$1" -v a="$2" -v b="$3" -v l="${4:-}" '
    $2 == k && $3 == a && (l == "" || $4 == l) {x[$1] = $5}
    $2 == k && $3 == b {y[$1] = $5}
    END {for (r in x) if ((r in y) && y[r] > 0) print x[r] / y[r]}' "$tmp/results"
}
# key server-a server-b -> the same for req/s per second of the server's
# own CPU time: apart from the CPU share other work took from either.
cpu_ratios() {
  awk -v k="$1" -v a="$2" -v b="$3" '
    $2 == k && $3 == a && $10 > 0 {x[$1] = $5 / $10}
    $2 == k && $3 == b && $10 > 0 {y[$1] = $5 / $10}
    END {for (r in x) if ((r in y) && y[r] > 0) print x[r] / y[r]}' "$tmp/results"
}
# key server-a server-b -> over every cycle of rounds in which the servers
# had each lane once (rounds 1-2, 3-4, ... for two lanes), the geometric
# mean of its rounds' rps(a) / rps(b): a lane's steady advantage cancels out.
cycle_means() {
  awk -v k="$1" -v a="$2" -v b="$3" -v n="$lanes" -v rounds="$ROUNDS" '
    $2 == k && $3 == a {x[$1] = $5}
    $2 == k && $3 == b {y[$1] = $5}
    END {
      for (c = 0; (c + 1) * n <= rounds; c++) {
        sum = 0; whole = 1
        for (r = c * n + 1; r <= (c + 1) * n; r++) {
          if (!(r in x) || !(r in y) || x[r] <= 0 || y[r] <= 0) { whole = 0; break }
          sum += log(x[r] / y[r])
        }
        if (whole) print exp(sum / n)
      }
    }' "$tmp/results"
}
# key server-a server-b -> every round's rps(a) / rps(b), in order, each
# after the letter of a's lane
in_order() {
  awk -v k="$1" -v a="$2" -v b="$3" -v names="${lane_name[*]}" -v rounds="$ROUNDS" '
    BEGIN {split(names, lane, " ")}
    $2 == k && $3 == a {x[$1] = $5; l[$1] = lane[$4 + 1]}
    $2 == k && $3 == b {y[$1] = $5}
    END {
      for (r = 1; r <= rounds; r++) {
        q = ((r in x) && (r in y) && y[r] > 0) ? sprintf("%.2f", x[r] / y[r]) : "n/a"
        printf "%s%s %s", (r > 1 ? ", " : ""), ((r in l) ? l[r] : "-"), q
      }
    }' "$tmp/results"
}
range() {  # numbers on standard input, then printf's format -> "min / max"
  sort -g | awk -v f="${1:-%.2f}" '{v[NR] = $1} END {if (!NR) print "n/a"; else printf f " / " f, v[1], v[NR]}'
}
width() {  # numbers on standard input -> max - min
  sort -g | awk '{v[NR] = $1} END {if (!NR) print "n/a"; else printf "%.2f", v[NR] - v[1]}'
}
# open10k's rows: its reference pair first; lirn is threaded_server in both.
keys=()
for si in "${selected[@]}"; do
  if [ "$si" = "$open_si" ]; then keys+=(open10k_ref open10k); else keys+=("${scenario_keys[$si]}"); fi
done
title() {
  case $1 in
    open10k_ref) echo "GET /api/health, 256 conns, lirn as threaded_server (open10k's reference)" ;;
    *) for si in "${!scenario_keys[@]}"; do
         [ "${scenario_keys[$si]}" != "$1" ] || echo "${scenarios[$si]%%|*}"
       done ;;
  esac
}
side() { case $1 in open10k*) echo lirnt ;; *) echo lirn ;; esac; }
others=("${servers[@]:1}")  # floor, and nginx if it runs

joined() {  # separator, then words -> the words with the separator between them
  local sep=$1 out=$2; shift 2
  for w in "$@"; do out+="$sep$w"; done
  echo "$out"
}
lane_desc=()
for ((l = 0; l < lanes; l++)); do
  lane_desc+=("${lane_name[l]}: server CPU ${lane_cpu[l]}, wrk CPUs ${lane_wrk[l]}")
done
lane_list=$(joined "; " "${lane_desc[@]}")

echo
echo "## lirn (fixture_server) and the floor at the same time: ${ROUNDS} rounds x ${DURATION}s"
echo
who_runs="lirn and the floor"
[ "${servers[2]:-}" != nginx ] || who_runs="lirn, the floor and nginx"
echo "Every round runs $who_runs at once, each on a lane of its own (a server CPU, and $per_lane"
echo "CPU(s) with as many threads for its wrk); the servers move to the next lane every round."
echo "Lanes: $lane_list."
echo "127.0.0.1 only. Load average (1, 5, 15 min) before: $load_before; after: $load_after; ${#cpus[@]} CPUs."
echo "A ratio is of one round's simultaneous runs; min / max and spread (max - min) are over the rounds."
echo "The floor's own min / max shows how far the machine's speed moved meanwhile."
echo
hdr="| scenario | rounds | lirn req/s | floor req/s | lirn / floor: median | min / max | spread | floor req/s: min / max |"
rule="|---|---:|---:|---:|---:|---:|---:|---:|"
if [ "${servers[2]:-}" = nginx ]; then
  hdr+=" nginx req/s | lirn / nginx: median | min / max | spread |"; rule+="---:|---:|---:|---:|"
fi
echo "$hdr"; echo "$rule"
for key in "${keys[@]}"; do
  l=$(side "$key")
  n=$(ratios "$key" "$l" floor | wc -l)
  row="| $(title "$key") | $n | $(rps "$(field "$key" "$l" 5 | median)") | $(rps "$(field "$key" floor 5 | median)") "
  row+="| $(printf '%.2f' "$(ratios "$key" "$l" floor | median)") | $(ratios "$key" "$l" floor | range)"
  row+=" | $(ratios "$key" "$l" floor | width) | $(field "$key" floor 5 | range %.0f) |"
  if [ "${servers[2]:-}" = nginx ]; then
    row+=" $(rps "$(field "$key" nginx 5 | median)") | $(printf '%.2f' "$(ratios "$key" "$l" nginx | median)")"
    row+=" | $(ratios "$key" "$l" nginx | range) | $(ratios "$key" "$l" nginx | width) |"
  fi
  echo "$row"
done
echo
echo "lirn / floor by lirn's lane (median, rounds): a lane that is better throughout shows here."
echo "Per lane cycle: the geometric mean over each $lanes rounds in which the servers had every lane"
echo "once, which cancels a lane's steady advantage. Per server CPU second: req/s over each server's"
echo "own CPU time, which leaves out CPU time other work took from a server (it matches the plain"
echo "ratio when both ran near 100 %)."
echo
hdr="| scenario |" rule="|---|"
for ((l = 0; l < lanes; l++)); do hdr+=" lirn on lane ${lane_name[l]} |"; rule+="---:|"; done
echo "$hdr per lane cycle: min / median / max | per server CPU second: min / median / max |"
echo "$rule---:|---:|"
for key in "${keys[@]}"; do
  row="| $(title "$key") |"
  for ((l = 0; l < lanes; l++)); do
    n=$(ratios "$key" "$(side "$key")" floor "$l" | wc -l)
    if ((n > 0)); then row+=" $(printf '%.2f' "$(ratios "$key" "$(side "$key")" floor "$l" | median)") ($n) |"
    else row+=" n/a |"; fi
  done
  echo "$row $(cycle_means "$key" "$(side "$key")" floor | spread) | $(cpu_ratios "$key" "$(side "$key")" floor | spread) |"
done
echo
echo "| scenario | lirn / floor in every round, after lirn's lane |"
echo "|---|---|"
for key in "${keys[@]}"; do echo "| $(title "$key") | $(in_order "$key" "$(side "$key")" floor) |"; done
echo
names=$(joined " / " lirn "${others[@]}")
echo "| scenario | server CPU % ($names) | p50 / p99 ($names) | socket errors ($names) | status >= 400 ($names) |"
echo "|---|---:|---:|---:|---:|"
for key in "${keys[@]}"; do
  cpu=() latency=() errs=() bad=()
  for s in "$(side "$key")" "${others[@]}"; do
    cpu+=("$(field "$key" "$s" 10 | median)")
    latency+=("$(lat "$(field "$key" "$s" 6 | median)") / $(lat "$(field "$key" "$s" 7 | median)")")
    errs+=("$(field "$key" "$s" 8 | awk '{t += $1} END {print t + 0}')")
    bad+=("$(field "$key" "$s" 9 | awk '{t += $1} END {print t + 0}')")
  done
  echo "| $(title "$key") | $(joined " / " "${cpu[@]}") | $(joined "; " "${latency[@]}")" \
       "| $(joined " / " "${errs[@]}") | $(joined " / " "${bad[@]}") |"
done
echo
echo "Server CPU near 100 % means the servers were the limit; well below means wrk or the kernel was."
echo "The floor (and nginx) answer every GET with 200 \"OK\"; lirn answers /api/users/<id> with JSON"
echo "and /nonexistent with its 404 JSON, counted under status >= 400. Pipelined latency is per batch"
echo "of 16, and wrk reports no p99 there (n/a)."
if [ "$want_open" = 1 ]; then
  echo
  echo "(*) $OPEN_CONNS keep-alive connections to each server, each answered once, held open and idle"
  echo "by bench/hold_connections during the run; lirn is bench/threaded_server on one thread there"
  echo "(fixture_server keeps to 1,024 descriptors). Each server against its own 256 connections"
  echo "without them (the reference row), in the same round:"
  echo
  echo "| server | 256 conns req/s | with $OPEN_CONNS idle req/s | with / without: min / median / max | idle connections still open after the run (fewest) | VmRSS holding them |"
  echo "|---|---:|---:|---:|---:|---:|"
  for s in "${open_servers[@]}"; do
    label=$s
    [ "$s" != lirnt ] || label="lirn (threaded_server)"
    with=$(awk -v s="$s" '$2 == "open10k" && $3 == s {x[$1] = $5} $2 == "open10k_ref" && $3 == s {y[$1] = $5}
      END {for (r in x) if ((r in y) && y[r] > 0) print x[r] / y[r]}' "$tmp/results" | spread)
    still=$(awk -v s="$s" '$2 == s {print $3}' "$tmp/held" | sort -g | head -1)
    rss=$(awk -v s="$s" '$2 == s && $4 != "" {print $4}' "$tmp/held" | median)
    [ "$rss" = 0 ] && rss=n/a || rss+=" kB"
    echo "| $label | $(rps "$(field open10k_ref "$s" 5 | median)") | $(rps "$(field open10k "$s" 5 | median)")" \
         "| $with | ${still:-n/a} | $rss |"
  done
  echo
  echo "The with / without figures come from runs one after the other, so the machine's swings stay in"
  echo "them; lirn's against the floor's, round by round (both pairs simultaneous), leaves them out:"
  echo "lirn's with / without divided by the floor's, min / median / max:" \
       "$(awk '$3 == "lirnt" {l[$2 "," $1] = $5} $3 == "floor" {f[$2 "," $1] = $5}
          END {for (k in l) { split(k, p, ","); r = p[2]
                 if (p[1] == "open10k" && (("open10k_ref," r) in l) && f["open10k," r] > 0 && f["open10k_ref," r] > 0)
                   print (l[k] / f[k]) / (l["open10k_ref," r] / f["open10k_ref," r]) }}' "$tmp/results" | spread)."
fi
