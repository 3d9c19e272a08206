#!/usr/bin/env bash
# Builds uWebSockets' EchoServer example from a checkout of its public
# source (none of it is part of this repository), without TLS, and then
# runs bench/websocket_echo.sh with it beside lirn and the floor: the same
# client, the same CPUs, in alternating runs. Run by hand; never part of
# the tests.
#
#   bench/uwebsockets_echo.sh UWEBSOCKETS_DIR [USOCKETS_DIR]
#   UWEBSOCKETS_DIR=... bench/uwebsockets_echo.sh
#   BUILD_ONLY=1 bench/uwebsockets_echo.sh DIR     # build, print the program's path
#
# UWEBSOCKETS_DIR is a checkout of github.com/uNetworking/uWebSockets;
# USOCKETS_DIR one of github.com/uNetworking/uSockets (by default its
# submodule, UWEBSOCKETS_DIR/uSockets). The program goes to
# BUILD_DIR/uwebsockets (BUILD_DIR as websocket_echo.sh has it). Compiled
# with g++/gcc -O3 -march=native (UWS_FLAGS), LIBUS_NO_SSL, epoll, zlib
# linked as its own build does; no link-time optimisation, as lirn's
# Release build has none. One change to the example, made in a copy: it
# listens on 127.0.0.1:UWS_PORT (28303) instead of every address's 9001.
# Every other setting of websocket_echo.sh (ROUNDS, DURATION, CPUs, ...)
# passes through.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
UWS_DIR=${1:-${UWEBSOCKETS_DIR:-}}
US_DIR=${2:-${USOCKETS_DIR:-}}
UWS_PORT=${UWS_PORT:-28303}
UWS_FLAGS=${UWS_FLAGS:--O3 -march=native}
BUILD_DIR=${BUILD_DIR:-build-release}
case $BUILD_DIR in /*) build=$BUILD_DIR ;; *) build=$root/$BUILD_DIR ;; esac

log() { echo "uwebsockets_echo: $*" >&2; }

if [ -z "$UWS_DIR" ]; then
  log "give the uWebSockets checkout: bench/uwebsockets_echo.sh DIR (or UWEBSOCKETS_DIR=DIR)"
  exit 2
fi
[ -n "$US_DIR" ] || US_DIR=$UWS_DIR/uSockets
[ -f "$UWS_DIR/src/App.h" ] && [ -f "$UWS_DIR/examples/EchoServer.cpp" ] ||
  { log "$UWS_DIR has no src/App.h and examples/EchoServer.cpp: not a uWebSockets checkout"; exit 2; }
[ -f "$US_DIR/src/libusockets.h" ] ||
  { log "$US_DIR has no src/libusockets.h: give a uSockets checkout as the second argument (or USOCKETS_DIR)"; exit 2; }
[[ $UWS_PORT =~ ^[0-9]+$ ]] && ((UWS_PORT > 0 && UWS_PORT < 65536)) ||
  { log "UWS_PORT must be a port number"; exit 2; }
command -v g++ >/dev/null && command -v gcc >/dev/null || { log "needs gcc and g++"; exit 2; }

out=$build/uwebsockets
mkdir -p "$out/obj"
log "building uSockets from $US_DIR ($UWS_FLAGS, LIBUS_NO_SSL)"
# shellcheck disable=SC2086 # UWS_FLAGS is a list of flags
for c in "$US_DIR"/src/*.c "$US_DIR"/src/eventing/*.c "$US_DIR"/src/crypto/*.c; do
  gcc $UWS_FLAGS -DLIBUS_NO_SSL -std=c11 -I"$US_DIR/src" -c "$c" -o "$out/obj/$(basename "$c" .c).o"
done
# The example, listening on loopback only at UWS_PORT.
sed -e "s/\.listen(9001, /.listen(\"127.0.0.1\", $UWS_PORT, /" -e "s/<< 9001 <</<< $UWS_PORT <</" \
  "$UWS_DIR/examples/EchoServer.cpp" >"$out/EchoServer.cpp"
grep -q "listen(\"127.0.0.1\", $UWS_PORT," "$out/EchoServer.cpp" ||
  { log "examples/EchoServer.cpp has no .listen(9001, ...): this script does not know that version"; exit 1; }
log "building EchoServer ($UWS_FLAGS, C++20)"
# shellcheck disable=SC2086
g++ $UWS_FLAGS -std=c++20 -DLIBUS_NO_SSL -I"$UWS_DIR/src" -I"$US_DIR/src" \
  "$out/EchoServer.cpp" "$out"/obj/*.o -lz -o "$out/EchoServer"
log "built $out/EchoServer (listens on 127.0.0.1:$UWS_PORT)"
if [ "${BUILD_ONLY:-0}" = 1 ]; then
  echo "$out/EchoServer"
  exit 0
fi
UWS_BIN=$out/EchoServer UWS_PORT=$UWS_PORT exec "$root/bench/websocket_echo.sh"
