#!/usr/bin/env bash
# Installs lirn into a temporary prefix, builds a consumer project against it
# with find_package (and once with pkg-config), and checks one answer from the
# consumer over loopback.
#
# Usage: install_test.sh <lirn build dir> <consumer source dir> <port>
set -euo pipefail
build_dir=$1
consumer_src=$2
port=$3

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "install test: $*" >&2; exit 1; }

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  fail "port $port is taken by another process (it accepts connections): stop it, or wait for it to end, and run the tests again"
fi

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" || fail "cmake --install failed: $(cat "$work/install.log")"
for unwanted in fixture_server integration_runner lirn_unit_tests; do
  if find "$work/prefix" -name "$unwanted*" | grep -q .; then fail "the install holds $unwanted"; fi
done
[ -f "$work/prefix/include/lirn/lirn.h" ] || fail "public header lirn/lirn.h not installed"

# Exactly the headers lirn.h and lirn/test_client.h reach: following each installed header's
# includes of lirn headers finds every one of them, and no other.
include_dir="$work/prefix/include"
reached=() todo=(lirn/lirn.h lirn/test_client.h)
while [ ${#todo[@]} -gt 0 ]; do
  header=${todo[0]} todo=("${todo[@]:1}")
  case " ${reached[*]} " in *" $header "*) continue ;; esac
  [ -f "$include_dir/$header" ] || fail "$header is included by an installed header but not installed"
  reached+=("$header")
  while IFS= read -r included; do todo+=("$included"); done \
    < <(sed -n 's/^#include "\(lirn\/[^"]*\)".*/\1/p' "$include_dir/$header")
done
installed=$(cd "$include_dir" && find lirn -name '*.h' | sort)
wanted=$(printf '%s\n' "${reached[@]}" | sort)
[ "$installed" = "$wanted" ] || fail "installed headers differ from those lirn.h and lirn/test_client.h reach:
$(diff <(echo "$wanted") <(echo "$installed"))"

cmake -S "$consumer_src" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/configure.log" 2>&1 \
  || fail "configuring the consumer with find_package(lirn) failed: $(cat "$work/configure.log")"
cmake --build "$work/build" >"$work/build.log" 2>&1 || fail "building the consumer failed: $(cat "$work/build.log")"

# The pkg-config file must be enough to compile and link as well.
pc_dir=$(dirname "$(find "$work/prefix" -name lirn.pc | head -n1)")
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs lirn) || fail "pkg-config does not know lirn"
# shellcheck disable=SC2086
c++ "$consumer_src/main.cpp" -o "$work/consumer_pc" $flags || fail "building with pkg-config flags failed"

"$work/build/consumer" "$port" >"$work/consumer.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    if grep -q 'Address already in use' "$work/consumer.out"; then
      fail "port $port is taken by another process (the consumer said: $(tr '\n' ' ' <"$work/consumer.out")): stop it, or wait for it to end, and run the tests again"
    fi
    fail "the consumer exited: $(cat "$work/consumer.out")"
  fi
  sleep 0.05
done

answer=$(curl --silent --show-error --max-time 5 --noproxy '*' "http://127.0.0.1:$port/hello/world")
[ "$answer" = "hello world" ] || fail "expected 'hello world' from the consumer, got '$answer'"
echo "install test: find_package and pkg-config consumers built; the consumer answered '$answer'"
