#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks. Safe to run again: it installs nothing when all is there.
set -euo pipefail

packages=(
  g++ make cmake pkg-config
  ccache  # scripts/test.sh: the poll backend's build takes the first build's objects
  libpcre2-dev
  zlib1g-dev  # the library's gzip of answers
  libssl-dev openssl  # the library's HTTPS; the tests make their certificates with openssl
  liburing-dev  # the io_uring backend (-DLIRN_POLLER=uring, a stage of scripts/test.sh)
  libseccomp-dev  # its fallback test refuses io_uring_setup with a seccomp filter
  libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  nlohmann-json3-dev
  libsqlite3-dev  # examples/todo keeps its items in SQLite
  curl
  wget  # the static files wire test resumes a download with wget -c
  git  # scripts/test.sh's format check lists the tracked files with it
  haproxy  # the load-balancer wire test runs its own, with a private configuration
  libpq-dev  # examples/pg_counter: PostgreSQL's client library
  postgresql  # the pg_counter wire test starts a server of its own (initdb, pg_ctl)
  python3-websockets  # the WebSocket wire test's client
  chromium  # the static files wire test loads a page in headless Chromium
  liburing-dev  # bench/floor_uring and unit/uring_probe (the no_uring tests)
  libseccomp-dev  # tests/no_uring: runs a program with io_uring refused
  testssl.sh  # the TLS scan of examples/tls_hello (wire/testssl_test.sh)
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: missing packages (${missing[*]}) and no sudo; install them as root and run again" >&2
    exit 1
  fi
  as_root=(sudo)
fi
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
