#!/usr/bin/env bash
# Checks statements of README.md against the tree, where that is cheap, so
# they stay true as the tree changes:
# - the Examples section lists exactly examples/*.cpp, and each example is
#   built and has a wire test registered in wire/CMakeLists.txt;
# - every build-*/ folder the README names is made by the test command
#   (scripts/test.sh) or by a command the README itself shows;
# - every package a CMake file of lirn's own build requires is named in the
#   README, every Debian package of its table is one scripts/setup.sh
#   installs, and the library itself links PCRE2, zlib and OpenSSL alone
#   (zlib for the gzip of listen(ServerSettings)' answers, OpenSSL for its
#   HTTPS: formats too exact, and for TLS too dangerous, to write anew, and
#   on every system that has a compiler).
#
# Usage: check_readme.sh <lirn source dir>
set -euo pipefail
root=${1:?usage: check_readme.sh <lirn source dir>}
readme=$root/README.md
problems=()
problem() { problems+=("$*"); }

# --- examples ---------------------------------------------------------------
in_folder=$(cd "$root/examples" && ls -1 -- *.cpp | sort)
# The bullets "- `name.cpp`: ..." of the section "## Examples".
in_readme=$(sed -n '/^## Examples$/,/^## /p' "$readme" | sed -n 's/^- `\([a-z_]*\.cpp\)`:.*/\1/p' | sort)
if [ "$in_folder" != "$in_readme" ]; then
  problem "README.md's Examples section lists other programs than examples/ holds:
$(diff <(echo "$in_folder") <(echo "$in_readme") | sed -n 's/^< /  not in the README: /p; s/^> /  not in examples\/: /p')"
fi
for file in $in_folder; do
  name=${file%.cpp}
  [ -f "$root/wire/example_${name}_test.sh" ] ||
    problem "examples/$file has no wire test: write wire/example_${name}_test.sh (the others show how)"
  grep -qE "^lirn_example_test\(${name} [0-9]+\)" "$root/wire/CMakeLists.txt" ||
    problem "examples/$file's wire test is not registered: add lirn_example_test(${name} PORT) to wire/CMakeLists.txt"
  grep -qE "(foreach\(example [a-z_ ]*\b${name}\b|add_executable\(${name} )" "$root/examples/CMakeLists.txt" ||
    problem "examples/$file is not built: add it to examples/CMakeLists.txt"
done

# --- build folders -----------------------------------------------------------
for folder in $(grep -oE '`build-[a-z]+/' "$readme" | tr -d '`/' | sort -u); do
  if ! grep -qE -- "-B $folder( |$)" "$root/scripts/test.sh" && ! grep -qE -- "-B $folder( |$)" "$readme"; then
    problem "README.md names $folder/, which neither scripts/test.sh makes nor a command in the README shows how to make"
  fi
done

# --- dependencies -------------------------------------------------------------
# lirn's own CMake files; the projects under wire/ that stand for users are not lirn's.
cmake_files=$(cd "$root" && find . -path ./wire/consumer -prune -o -path ./wire/subproject -prune -o \
  -path './build*' -prune -o \( -name CMakeLists.txt -o -name '*.cmake' \) -print | sort)
for file in $cmake_files; do
  while IFS= read -r package; do
    [ -n "$package" ] || continue
    grep -qF "\`$package\`" "$readme" ||
      problem "$file requires $package, which README.md does not name (the table of packages under 'Using lirn in your project')"
  done < <(sed -nE 's/^ *find_package\(([A-Za-z0-9_]+)[^)]*REQUIRED.*/\1/p;
                    s/^ *pkg_check_modules\([A-Za-z0-9_]+ REQUIRED IMPORTED_TARGET ([A-Za-z0-9_.-]+)\).*/\1/p' "$root/$file")
done
installed=$(sed -n '/^packages=(/,/^)/p' "$root/scripts/setup.sh")
for package in $(sed -n '/^| package (Debian) |/,/^$/p' "$readme" | sed -n 's/^| \([^|]*\)|.*/\1/p' | grep -oE '`[a-z0-9.+-]+`' | tr -d '`'); do
  grep -qE "(^|[ (])$package( |$)" <<<"$installed" ||
    problem "README.md's table names $package, which scripts/setup.sh does not install"
done
linked=$(sed -nE 's/^target_link_libraries\(lirn (PUBLIC|PRIVATE|INTERFACE) (.*)\)$/\2/p' "$root/CMakeLists.txt" |
  grep -oE '[A-Za-z0-9_]+::[A-Za-z0-9_]+' | sort -u | tr '\n' ' ')
[ "$linked" = "OpenSSL::Crypto OpenSSL::SSL PkgConfig::PCRE2 ZLIB::ZLIB " ] ||
  problem "the library links $linked; README.md says it needs PCRE2, zlib and OpenSSL alone: correct one of them"

if [ ${#problems[@]} -gt 0 ]; then
  printf 'README.md and the tree disagree:\n' >&2
  printf -- '- %s\n' "${problems[@]}" >&2
  exit 1
fi
echo "check_readme: the examples, build folders and packages README.md names agree with the tree"
