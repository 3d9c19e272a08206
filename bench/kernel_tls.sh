#!/usr/bin/env bash
# A 1 GiB file over HTTPS, downloaded by curl over loopback: lirn with
# kernel TLS off, lirn with it asked for (TlsSettings::kernel_tls; where the
# kernel refuses TLS it serves as "off" does, and the server's first line
# says so), and nginx with `sendfile on` and `ssl_conf_command Options KTLS`,
# all with the same P-256 certificate and TLS 1.3 (AES-128-GCM), the server
# on one core and curl on another, in turns (paired) ROUNDS times.
#
# Usage: bench/kernel_tls.sh BUILD_DIR [ROUNDS]   (by hand; ports 18401-18403)
set -u
build=${1:?usage: bench/kernel_tls.sh BUILD_DIR [ROUNDS]}
rounds=${2:-3}
server=$build/wire/kernel_tls_server
[ -x "$server" ] || { echo "no $server: build the tests first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/lirn-ktls-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/files"
head -c $((1 << 30)) /dev/urandom >"$work/files/big.bin"
cat "$work/files/big.bin" >/dev/null  # in the page cache before the first run

taskset -c 2 "$server" 18401 "$work/cert.pem" "$work/key.pem" "$work/files" off \
  >"$work/off.out" 2>&1 &
pids+=($!)
taskset -c 2 "$server" 18402 "$work/cert.pem" "$work/key.pem" "$work/files" on \
  >"$work/on.out" 2>&1 &
pids+=($!)
mkdir -p "$work/nginx/files"
ln "$work/files/big.bin" "$work/nginx/files/big.bin"
cat >"$work/nginx.conf" <<CONF
user root;
worker_processes 1;
worker_cpu_affinity 100;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err info;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:18403 ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.3;
    ssl_conf_command Options KTLS;
    root $work/nginx;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
sleep 1

run() {  # NAME PORT: seconds for the whole file, and MB/s
  local seconds
  seconds=$(taskset -c 8 curl --silent --show-error --noproxy '*' --cacert "$work/cert.pem" \
    --resolve "localhost:$2:127.0.0.1" --tlsv1.3 --tls13-ciphers TLS_AES_128_GCM_SHA256 \
    --max-time 120 -o /dev/null -w '%{time_total} %{size_download}' \
    "https://localhost:$2/files/big.bin")
  echo "$1 $seconds" | awk '{ printf "%-26s %6.2f s  %7.0f MB/s  (%d bytes)\n", $1, $2, $3 / $2 / 1e6, $3 }'
}
for round in $(seq 1 "$rounds"); do
  echo "round $round"
  run lirn-kernel-tls-off 18401
  run lirn-kernel-tls-asked 18402
  run nginx-sendfile-ktls 18403
done
echo "lirn (kernel TLS asked for) said: $(head -c 300 "$work/on.out")"
echo "lirn: connections the kernel sent for: $(curl --silent --noproxy '*' --cacert "$work/cert.pem" \
  --resolve "localhost:18402:127.0.0.1" https://localhost:18402/kernel-tls)"
grep -i 'ktls\|BIO_get_ktls\|SSL_sendfile' "$work/nginx.err" | head -3
