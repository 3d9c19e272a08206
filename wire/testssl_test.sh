#!/usr/bin/env bash
# examples/tls_hello as a TLS scanner sees it: testssl.sh (Debian's testssl)
# over loopback checks the protocols, the ciphers of each protocol, the
# server's cipher order, its defaults (certificate, tickets, extensions),
# the known vulnerabilities and the HTTP headers, and writes its findings
# as JSON. A CA and a certificate it signed are made here with openssl.
#
# The test fails on any finding rated MEDIUM, HIGH or CRITICAL, but for
# those about the test's own certificate (ids cert_*: a CA nobody else
# knows, a day's validity, no revocation URL) and HSTS (the application's
# policy for its real name). It also checks what the findings must say:
# TLS 1.2 and 1.3 alone, exactly the ciphers lirn offers for an ECDSA
# certificate, and the server's cipher order.
#
# One testssl run of those six sections, one process: 38 to 48 s on 15
# cores, about 32 s of it CPU. The sections as seven processes at once
# took 45 to 50 s (each starts up anew, some seconds each), and would
# cost more still on two cores.
# --fast is not used: it tests ciphers with the local openssl, which knows
# none of the old ones (SSLv3, export, RC4), so those would go untested.
#
# Usage: testssl_test.sh <tls_hello program> <port>
source "$(dirname "$0")/example_lib.sh"
command -v openssl >/dev/null || fail "openssl is missing (scripts/setup.sh installs it)"
command -v testssl >/dev/null ||
  fail "testssl is missing (scripts/setup.sh installs Debian's testssl.sh; or apt-get install testssl.sh)"
command -v python3 >/dev/null || fail "python3 is missing: it reads testssl's JSON findings"

program=$1
port=$2

# A CA, and a P-256 certificate for localhost and 127.0.0.1 it signed.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=lirn test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>"$work/openssl.err" ||
  fail "openssl req (the CA) failed: $(cat "$work/openssl.err")"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$work/key.pem" -out "$work/server.csr" 2>"$work/openssl.err" ||
  fail "openssl req (the server's request) failed: $(cat "$work/openssl.err")"
printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=serverAuth" >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 1 -sha256 -extfile "$work/server.ext" -out "$work/cert.pem" \
  2>"$work/openssl.err" || fail "openssl x509 (signing the certificate) failed: $(cat "$work/openssl.err")"

start_program "$program" "$port" "$work/cert.pem" "$work/key.pem"

# -n none: no DNS at all (the name is localhost, the address given);
# --warnings off: no question asked of a terminal there is none of.
started=$(date +%s)
timeout 280 testssl --quiet --color 0 --warnings off -n none --ip 127.0.0.1 \
  --add-ca "$work/ca.pem" --jsonfile "$work/findings.json" \
  -p -E -P -S -U -h "https://localhost:$port/" </dev/null >"$work/testssl.out" 2>&1
status=$?
took=$(($(date +%s) - started))
[ "$status" -ne 124 ] || fail "testssl did not finish within 280 s: $(tail -n 20 "$work/testssl.out")"
[ -s "$work/findings.json" ] ||
  fail "testssl wrote no findings (exit status $status): $(tail -n 20 "$work/testssl.out")"
kill -0 "$example_pid" 2>/dev/null || fail "the example ended during the scan: $(cat "$work/example.out")"

python3 - "$work/findings.json" <<'EOF' ||
import json
import sys

findings = json.load(open(sys.argv[1]))
by_id = {f["id"]: f for f in findings}
problems = []

# What the scan must have found, so that a scan that tested nothing fails.
expected = {
    "SSLv2": "not offered", "SSLv3": "not offered", "TLS1": "not offered",
    "TLS1_1": "not offered", "TLS1_2": "offered", "TLS1_3": "offered with final",
    "cipher_order": "server", "ALPN": "http/1.1", "cert_chain_of_trust": "passed.",
    "heartbleed": None, "CCS": None, "ROBOT": None, "secure_client_renego": None,
    "CRIME_TLS": None, "BREACH": None, "SWEET32": None, "LOGJAM": None, "LUCKY13": None,
    "RC4": None, "fallback_SCSV": None, "HTTP_status_code": "200 OK ('/')",
}
for id_, finding in expected.items():
    if id_ not in by_id:
        problems.append(f"{id_}: missing from the findings (the scan did not test it)")
    elif finding is not None and by_id[id_]["finding"] != finding:
        problems.append(f"{id_}: '{by_id[id_]['finding']}', expected '{finding}'")

# Exactly the ciphers of lirn's profile for an ECDSA certificate.
ciphers = {
    "tls1_2": {"xc02b", "xc02c", "xcca9"},
    "tls1_3": {"x1301", "x1302", "x1303"},
}
for protocol, wanted in ciphers.items():
    prefix = f"cipher-{protocol}_"  # then the hex code: cipher-tls1_2_xc02b
    offered = {i[len(prefix):] for i in by_id if i.startswith(prefix)}
    if offered != wanted:
        problems.append(f"{protocol} ciphers offered: {sorted(offered)}, expected {sorted(wanted)}")
for protocol in ("ssl2", "ssl3", "tls1", "tls1_1"):
    if any(i.startswith(f"cipher-{protocol}_x") for i in by_id):
        problems.append(f"ciphers offered over {protocol}")

for f in findings:
    own_certificate = f["id"].startswith("cert_")
    if f["severity"] in ("MEDIUM", "HIGH", "CRITICAL") and not own_certificate and f["id"] != "HSTS":
        problems.append(f"{f['id']} rated {f['severity']}: {f['finding']}")
    if f["severity"] == "FATAL" or f["id"] == "scanProblem":
        problems.append(f"the scan had a problem: {f['id']}: {f['finding']}")

for p in problems:
    print("testssl:", p)
sys.exit(1 if problems else 0)
EOF
  fail "testssl's findings are above; the end of its report:
$(tail -n 60 "$work/testssl.out")"

echo "testssl: protocols, ciphers, cipher order, defaults, vulnerabilities and headers as expected ($took s)"
