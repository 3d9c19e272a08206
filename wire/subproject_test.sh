#!/usr/bin/env bash
# Builds a parent project that adds this lirn checkout with add_subdirectory()
# and names no build type, and checks that lirn stays a plain library there:
# none of its tests, benchmarks, examples or programs become targets, the
# build type stays empty, no sanitizer flag or lirn warning flag reaches the
# parent's own program, and that program links and runs. A second parent,
# configured only, turns LIRN_SANITIZE on: the sanitizer flags then reach
# what links lirn and nothing else.
#
# Usage: subproject_test.sh <lirn source dir> <parent project source dir> [cmake] [ctest]
set -euo pipefail
lirn_src=$1
parent_src=$2
cmake=${3:-cmake}
ctest=${4:-ctest}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "subproject test: $*" >&2; exit 1; }

# Neither the environment nor a cached value may pick a build type or flags.
unset CMAKE_BUILD_TYPE CFLAGS CXXFLAGS LDFLAGS

# configure BUILD_DIR [CMAKE ARGS...]: also asks CMake's file API for the target list.
configure() {
  local dir=$1
  shift
  mkdir -p "$dir/.cmake/api/v1/query"
  touch "$dir/.cmake/api/v1/query/codemodel-v2"
  "$cmake" -S "$parent_src" -B "$dir" -G "Unix Makefiles" -DLIRN_DIR="$lirn_src" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >"$dir.configure.log" 2>&1 \
    || fail "configuring the parent project failed: $(cat "$dir.configure.log")"
}

# compile_line DIR SOURCE: the compiler command for one source of the parent.
compile_line() {
  grep "\"command\": .*/$2\"" "$1/compile_commands.json" || fail "no compile command for $2 in $1"
}

link_line() {
  cat "$1/CMakeFiles/$2.dir/link.txt"
}

build=$work/build
configure "$build"

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -z "$build_type" ] || fail "lirn set the parent's CMAKE_BUILD_TYPE to '$build_type'"
if grep -q -- '-DNDEBUG' "$build/compile_commands.json"; then
  fail "something is built with -DNDEBUG though no build type was named: $(grep -- '-DNDEBUG' "$build/compile_commands.json" | head -n1)"
fi

# Only the library and the parent's two programs: no test, benchmark,
# example, fuzz target or harness program of lirn. (With no build type the
# file API names each target file target-<name>-<hash>.json.)
targets=$(find "$build/.cmake/api/v1/reply" -name 'target-*.json' -printf '%f\n' \
  | sed 's/^target-\(.*\)-[0-9a-f]*\.json$/\1/' | sort | tr '\n' ' ')
[ "$targets" = "lirn parent parent_plain " ] || fail "expected the targets lirn parent parent_plain, got: $targets"
tests=$("$ctest" --test-dir "$build" -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 0 ] || fail "the parent build holds $tests of lirn's tests"

for flag in -fsanitize -Wpedantic; do
  for line in "$(compile_line "$build" main.cpp)" "$(link_line "$build" parent)"; do
    case $line in *"$flag"*) fail "lirn's $flag reached the parent's program: $line" ;; esac
  done
done

"$cmake" --build "$build" -j4 >"$work/build.log" 2>&1 || fail "building the parent project failed: $(tail -n 40 "$work/build.log")"
answer=$("$build/parent") || fail "the parent's program failed: $answer"
[ "$answer" = "200 hello world" ] || fail "expected '200 hello world' from the parent's program, got '$answer'"

# With LIRN_SANITIZE the program linking lirn must get the sanitizer runtime
# (lirn's objects need it); a program without lirn gets no flag at all.
sanitized=$work/sanitized
configure "$sanitized" -DLIRN_SANITIZE=ON
case $(link_line "$sanitized" parent) in
  *-fsanitize=address*) ;;
  *) fail "with LIRN_SANITIZE the parent's program links lirn without the sanitizer runtime: $(link_line "$sanitized" parent)" ;;
esac
for line in "$(compile_line "$sanitized" plain.cpp)" "$(link_line "$sanitized" parent_plain)"; do
  case $line in *-fsanitize*) fail "with LIRN_SANITIZE a program without lirn got a sanitizer flag: $line" ;; esac
done

echo "subproject test: lirn built as a library only, build type left empty, flags kept to lirn; the parent answered '$answer'"
