# Shared by bench/load.sh and bench/paired.sh, which source it once their
# settings are read: the scenarios, tools, the build, the CPU list, starting
# and stopping servers, the wrk scripts, nginx's configuration and the small
# statistics of the reports. Defines things only; nothing runs on sourcing.
# The sourcing script provides log(), root, build and OPEN_CONNS, and the
# arrays cpu_of, port_of and pid_of (declare -A) before starting servers.

# The names SCENARIOS chooses from, in the order of the scenarios below.
scenario_keys=(health1 health64 health256 users pipeline notfound post16k open10k)
h256_si=2 open_si=7  # open10k is measured against health256

# name | connections | path | script
scenarios=(
  "GET /api/health, 1 conn|1|/api/health|report"
  "GET /api/health, 64 conns|64|/api/health|report"
  "GET /api/health, 256 conns|256|/api/health|report"
  "GET /api/users/<random id>, 64 conns|64|/|users"
  "16 pipelined GET /api/health, 64 conns|64|/|pipeline"
  "GET /nonexistent, 64 conns|64|/nonexistent|report"
  "POST /api/users, 16 KiB JSON body, 64 conns|64|/api/users|post16k"
  "GET /api/health, 256 conns, $OPEN_CONNS more open and idle (*)|256|/api/health|report"
)

# --- tools ------------------------------------------------------------------
# wrk and nginx, installed when missing; sets NGINX to nginx's path.
load_tools() {
  local as_root=() missing=()
  if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
  command -v wrk >/dev/null 2>&1 || missing+=(wrk)
  NGINX=$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)
  [ -x "$NGINX" ] || missing+=(nginx-light)
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    "${as_root[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
    NGINX=$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)
  fi
  # The build needs the project's own packages; its setup script installs only what is missing.
  if ! command -v cmake >/dev/null 2>&1 || ! command -v g++ >/dev/null 2>&1 ||
     ! pkg-config --exists libpcre2-8 benchmark 2>/dev/null; then
    "$root/scripts/setup.sh"
  fi
}

# Everything talks to 127.0.0.1 only, so a namespace with nothing but its
# own loopback serves; packages are installed before, outside it. With
# NETNS=1, runs the script (its path the argument) again inside one.
load_enter_netns() {
  if [ "${NETNS:-0}" = 1 ] && [ -z "${LIRN_LOAD_IN_NETNS:-}" ]; then
    [ "$(id -u)" -eq 0 ] || { log "NETNS=1 needs root"; exit 2; }
    export LIRN_LOAD_IN_NETNS=1
    exec unshare -n bash -c 'ip link set lo up && exec "$0"' "$1"
  fi
}

# --- build ------------------------------------------------------------------
# Release build of the servers and helpers; sets lirn_bin, floor_bin,
# hold_bin and threaded_bin.
load_build() {
  log "building Release in $build"
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLIRN_BUILD_TESTS=OFF >"$build/load-configure.log" 2>&1 ||
    { cat "$build/load-configure.log" >&2; exit 1; }
  cmake --build "$build" -j"$(nproc)" --target fixture_server floor_server hold_connections threaded_server >/dev/null
  lirn_bin=$build/tests/fixture_server
  floor_bin=$build/bench/floor_server
  hold_bin=$build/bench/hold_connections
  threaded_bin=$build/bench/threaded_server
}

# --- CPUs -------------------------------------------------------------------
# Fills cpus with the CPUs this script may use, in order, from a list such
# as "0-3,8,10-11".
load_cpus() {
  local ranges r lo hi c
  cpus=()
  IFS=, read -ra ranges <<<"$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)"
  for r in "${ranges[@]}"; do
    lo=${r%-*}; hi=${r#*-}
    for ((c = lo; c <= hi; c++)); do cpus+=("$c"); done
  done
}

# --- processes --------------------------------------------------------------
# Makes tmp, the scratch folder, and stops every process in started (PIDs
# this script started) on exit.
# open10k needs OPEN_CONNS descriptors and local ports, and about 1,024 more
# besides: where this machine has fewer, it is left out of `selected`
# (want_open 0), saying why.
load_fit_open10k() {
  [ "$want_open" = 1 ] || return 0
  local why= port_lo port_hi si kept=()
  read -r port_lo port_hi </proc/sys/net/ipv4/ip_local_port_range
  if [ "$(ulimit -n)" != unlimited ] && (($(ulimit -n) < OPEN_CONNS + 1024)); then
    why="the descriptor limit is $(ulimit -n) (hard $(ulimit -Hn)); it needs $((OPEN_CONNS + 1024))"
  elif ((port_hi - port_lo + 1 < OPEN_CONNS + 1024)); then
    why="the local port range $port_lo-$port_hi is smaller than $((OPEN_CONNS + 1024))"
  fi
  [ -n "$why" ] || return 0
  log "open10k left out: $why"
  for si in "${selected[@]}"; do [ "$si" = "$open_si" ] || kept+=("$si"); done
  selected=("${kept[@]}")
  want_open=0
}

load_begin() {
  tmp=$(mktemp -d /tmp/lirn-load.XXXXXX)
  started=()
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}
cleanup() {
  local p
  for p in "${started[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${started[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
forget() {  # PID: waited for, so cleanup must not signal it (the number may be reused)
  local p kept=()
  for p in "${started[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  started=("${kept[@]}")
}

connects() { timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

port_busy() {
  if command -v ss >/dev/null 2>&1 && [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]; then return 0; fi
  connects "$1"
}

start_server() {  # name, then the command; pinned to the server's CPU
  local name=$1; shift
  taskset -c "${cpu_of[$name]}" "$@" >"$tmp/$name.log" 2>&1 &
  pid_of[$name]=$!
  started+=("$!")
  local i
  for ((i = 0; i < 100; i++)); do  # at most about 10 s
    kill -0 "${pid_of[$name]}" 2>/dev/null || { log "$name exited at start:"; cat "$tmp/$name.log" >&2; exit 1; }
    connects "${port_of[$name]}" && return 0
    sleep 0.1
  done
  log "$name did not open port ${port_of[$name]}"; cat "$tmp/$name.log" >&2; exit 1
}

# --- nginx ------------------------------------------------------------------
# nginx with one worker in the foreground, every path inside $tmp/nginx,
# listening on NGINX_PORT with worker_connections as the argument, answering
# like fixture_server's /api/health: 200, "OK", text/plain; and POST
# /api/users like fixture_server, 201 with {"created": true}, once the whole
# body has been read into memory. Sets nginx_temp_paths, the temporary
# folders' directives, for other configurations to adapt.
write_nginx_conf() {
  local worker_connections=$1 m
  mkdir -p "$tmp/nginx/html/api"
  : >"$tmp/nginx/html/api/users"
  nginx_temp_paths="client_body_temp_path $tmp/nginx/body;"
  for m in proxy fastcgi uwsgi scgi; do
    if ! "$NGINX" -V 2>&1 | grep -q -- "--without-http_${m}_module"; then
      nginx_temp_paths+=" ${m}_temp_path $tmp/nginx/$m;"
    fi
  done
  cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections $worker_connections; }
http {
  access_log off;
  $nginx_temp_paths
  default_type text/plain;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200 "OK"; }
    # nginx keeps a body in memory only for a module that asks for it:
    # "return" and error answers drain it through a small discard buffer,
    # and proxying would add a second server. The mirror module is the
    # standard one that asks without an upstream: it reads the whole body
    # (into one buffer, as it fits client_body_buffer_size: no temporary
    # file) before it starts its background subrequest, here to a location
    # that answers at once. The request then goes on to the static module,
    # which refuses POST on a file with 405 (the file's descriptor kept in
    # the cache, so no open(2) per request), and error_page turns that into
    # the 201 of @created. A warning in error.log would tell if a body ever
    # went to a temporary file.
    location = /api/users {
      client_body_buffer_size 64k;
      client_body_in_single_buffer on;
      mirror /body-read;
      root $tmp/nginx/html;
      open_file_cache max=16 inactive=1h;
      open_file_cache_valid 1h;
      error_page 405 = @created;
    }
    location = /body-read { internal; return 204; }
    location @created {
      default_type application/json;
      return 201 '{"created": true}';
    }
  }
}
EOF
}

# --- wrk scripts ------------------------------------------------------------
# One per scenario's script column, in $tmp. Each run prints one
# machine-readable line: req/s, p50 and p99 in microseconds, socket errors,
# and answers with a status of 400 or more.
write_wrk_scripts() {
  cat >"$tmp/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.1f %.0f %.0f %d %d\n",
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
EOF
  # Random ids from a range far larger than the route cache, so most lookups miss it.
  cat - "$tmp/report.lua" >"$tmp/users.lua" <<'EOF'
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("seed", threads)
end
function init(args)
  math.randomseed(os.time() * 1000 + (seed or 0))
end
function request()
  return wrk.format("GET", "/api/users/" .. math.random(1, 10000000))
end
EOF
  # Sixteen requests in every write; wrk waits for all sixteen answers.
  cat - "$tmp/report.lua" >"$tmp/pipeline.lua" <<'EOF'
local batch
function init(args)
  local r = {}
  for i = 1, 16 do r[i] = wrk.format("GET", "/api/health") end
  batch = table.concat(r)
end
function request()
  return batch
end
EOF
  # POST with a 16384-byte JSON body, built once; wrk sends the same bytes
  # every time (no request function: the request is formatted once) and adds
  # Host and Content-Length itself.
  cat - "$tmp/report.lua" >"$tmp/post16k.lua" <<'EOF'
local records, len, i = {}, 0, 0
while true do
  i = i + 1
  local r = string.format('{"id": %d, "name": "user %06d", "email": "user%06d@example.com", "active": true}', i, i, i)
  if len + #r + 2 > 16384 - 64 then break end
  records[i] = r
  len = len + #r + 2
end
local head = '{"users": [' .. table.concat(records, ", ") .. '], "note": "'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = head .. string.rep("x", 16384 - #head - 2) .. '"}'
assert(#wrk.body == 16384)
EOF
}

# --- numbers ----------------------------------------------------------------
# user + system CPU time of a process, in clock ticks (the comm field holds no spaces here)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
clk_tck=$(getconf CLK_TCK)
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# median of the numbers on standard input
median() { sort -g | awk '{v[NR] = $1} END {if (!NR) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
spread() {  # numbers on standard input -> "min / median / max"
  sort -g | awk '{v[NR] = $1} END {if (!NR) {print "n/a"; exit}
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f / %.2f / %.2f", v[1], m, v[NR]}'
}
lat() { awk -v u="$1" 'BEGIN {if (u <= 0) printf "n/a"; else if (u < 1000) printf "%d us", u; else if (u < 1e6) printf "%.2f ms", u / 1000; else printf "%.2f s", u / 1e6}'; }
rps() { printf '%.0f' "$1"; }
