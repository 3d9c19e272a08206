#!/usr/bin/env bash
# File answers over HTTPS with kernel TLS asked for (TlsSettings::kernel_tls),
# read by curl and compared byte for byte: TLS 1.2 and 1.3, each cipher the
# kernel takes, a range, and two answers on one kept connection. Where the
# kernel refuses the "tls" protocol the same files must come whole from the
# server's own encryption (the fallback), and the kernel case is skipped
# with a line that names the reason.
#
# Usage: kernel_tls_curl_test.sh <kernel_tls_server program> <port>
source "$(dirname "$0")/example_lib.sh"
command -v openssl >/dev/null || fail "openssl is missing (scripts/setup.sh installs it)"

program=$1
port=$2
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost" -keyout "$work/key.pem" -out "$work/cert.pem" \
  2>"$work/openssl.err" || fail "openssl req failed: $(cat "$work/openssl.err")"
mkdir -p "$work/files"
head -c 3000000 /dev/urandom >"$work/files/big.bin"
head -c 32773 /dev/urandom >"$work/files/records.bin"  # two whole records and 5 bytes
printf 'one small file\n' >"$work/files/small.txt"

start_program "$program" "$port" "$work/cert.pem" "$work/key.pem" "$work/files" on

secure() {  # [CURL OPTIONS...]: the rest of the command line is curl's
  curl --silent --show-error --max-time 10 --noproxy '*' --cacert "$work/cert.pem" \
    --resolve "localhost:$port:127.0.0.1" "$@"
}

versions=(
  "--tlsv1.2 --tls-max 1.2 --ciphers ECDHE-ECDSA-AES128-GCM-SHA256"
  "--tlsv1.2 --tls-max 1.2 --ciphers ECDHE-ECDSA-AES256-GCM-SHA384"
  "--tlsv1.2 --tls-max 1.2 --ciphers ECDHE-ECDSA-CHACHA20-POLY1305"
  "--tlsv1.3 --tls13-ciphers TLS_AES_128_GCM_SHA256"
  "--tlsv1.3 --tls13-ciphers TLS_AES_256_GCM_SHA384"
  "--tlsv1.3 --tls13-ciphers TLS_CHACHA20_POLY1305_SHA256"
)
for version in "${versions[@]}"; do
  # shellcheck disable=SC2086
  for file in big.bin records.bin small.txt; do
    secure $version -o "$work/got" "https://localhost:$port/files/$file" ||
      fail "curl $version failed for /files/$file: $(cat "$work/example.out")"
    cmp -s "$work/got" "$work/files/$file" || fail "/files/$file came changed with $version"
  done
  # Two answers on one connection: the second head and file after the first.
  # shellcheck disable=SC2086
  secure $version -o "$work/first" -o "$work/second" \
    "https://localhost:$port/files/records.bin" "https://localhost:$port/files/big.bin" ||
    fail "curl $version failed for two files on one connection"
  if ! cmp -s "$work/first" "$work/files/records.bin" || ! cmp -s "$work/second" "$work/files/big.bin"; then
    fail "two files on one connection came changed with $version"
  fi
  # A range from the middle of the big file.
  # shellcheck disable=SC2086
  secure $version -r 1000000-1999999 -o "$work/range" "https://localhost:$port/files/big.bin" ||
    fail "curl $version failed for a range"
  tail -c +1000001 "$work/files/big.bin" | head -c 1000000 | cmp -s - "$work/range" ||
    fail "the range came changed with $version"
done

handed=$(secure "https://localhost:$port/kernel-tls") || fail "GET /kernel-tls failed"
if refused=$(grep 'kernel TLS is off' "$work/example.out"); then
  [ "$handed" = 0 ] || fail "the kernel refused TLS, yet $handed connections went to it"
  echo "SKIP the kernel TLS case: this kernel refuses setsockopt(TCP_ULP, \"tls\"): $refused"
  echo "kernel TLS: every file came whole from the server's own encryption (the fallback)"
else
  [ "$handed" -gt 0 ] || fail "the kernel takes TLS, yet no connection went to it"
  echo "kernel TLS: every file came whole, $handed connections sent by the kernel"
fi
