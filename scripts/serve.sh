#!/usr/bin/env bash
# Builds fixture_server and starts it on port 9999 (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target fixture_server -j"$(nproc)"
exec build/tests/fixture_server
