#!/usr/bin/env bash
# examples/tls_hello over loopback with real clients: curl checking the
# certificate (--cacert) on TLS 1.2 and 1.3, openssl s_client for ALPN and
# the refused TLS 1.1, plain HTTP sent to the TLS port, and SIGHUP reading
# a renewed certificate. The certificates are made here, with openssl req,
# and removed at the end.
#
# Usage: example_tls_hello_test.sh <tls_hello program> <port>
source "$(dirname "$0")/example_lib.sh"
command -v openssl >/dev/null || fail "openssl is missing (scripts/setup.sh installs it)"

program=$1
port=$2
make_certificate() {  # NAME: cert.pem and key.pem for localhost, its common name NAME
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=$1" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>"$work/openssl.err" ||
    fail "openssl req failed: $(cat "$work/openssl.err")"
}
make_certificate first.test

start_program "$program" "$port" "$work/cert.pem" "$work/key.pem"

secure() {  # [CURL OPTIONS...] TARGET over HTTPS, the certificate checked
  local target=${*: -1}
  local options=("${@:1:$#-1}")
  status=$(curl --silent --show-error --max-time 5 --noproxy '*' --cacert "$work/cert.pem" \
                --resolve "localhost:$port:127.0.0.1" -D "$work/head" -o "$work/body" \
                -w '%{http_code}' "${options[@]}" "https://localhost:$port$target") ||
    fail "curl over HTTPS failed for $target ${options[*]}"
  body=$(cat "$work/body")
}

secure /
expect_answer 200 'hello over https'
secure --tlsv1.3 /
expect_answer 200 'hello over https'
secure --tlsv1.2 --tls-max 1.2 /
expect_answer 200 'hello over https'
head -c 100000 /dev/urandom | base64 -w 0 >"$work/upload"
secure --data-binary "@$work/upload" -H 'Content-Type: text/plain' /echo
[ "$status" = 200 ] || fail "the upload was answered $status"
cmp -s "$work/body" "$work/upload" || fail "the upload came back changed"
secure --data-binary 'echo me' -H 'Content-Type: text/plain' /
expect_answer 200 'echo me'

# ALPN and the certificate, as openssl s_client sees them.
s_client() {
  timeout 10 openssl s_client -connect "127.0.0.1:$port" -servername localhost \
    -CAfile "$work/cert.pem" "$@" </dev/null >"$work/s_client.out" 2>&1
}
s_client -alpn h2,http/1.1 || fail "openssl s_client failed: $(cat "$work/s_client.out")"
grep -q 'ALPN protocol: http/1.1' "$work/s_client.out" ||
  fail "ALPN did not choose http/1.1: $(cat "$work/s_client.out")"
grep -q 'Verify return code: 0 (ok)' "$work/s_client.out" ||
  fail "the certificate did not verify: $(cat "$work/s_client.out")"
if s_client -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'; then
  fail "TLS 1.1 was accepted: $(cat "$work/s_client.out")"
fi

# Plain HTTP to the TLS port is closed on, unanswered.
if curl --silent --max-time 5 --noproxy '*' -o /dev/null "http://127.0.0.1:$port/"; then
  fail "plain HTTP to the TLS port got an answer"
fi

# SIGHUP: a renewed certificate for new handshakes, no restart.
make_certificate renewed.test
kill -HUP "$example_pid"
renewed=""
for _ in $(seq 1 30); do
  s_client || true
  if grep -q 'subject=CN = renewed.test' "$work/s_client.out"; then
    renewed=yes
    break
  fi
  sleep 0.1
done
[ -n "$renewed" ] || fail "SIGHUP did not bring in the renewed certificate: $(cat "$work/s_client.out")"
secure /
expect_answer 200 'hello over https'
kill -0 "$example_pid" 2>/dev/null || fail "the example ended: $(cat "$work/example.out")"

echo "tls_hello example: every answer as expected"
