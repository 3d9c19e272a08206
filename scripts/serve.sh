#!/usr/bin/env bash
# Builds fixture_server (and integration_runner, which checks it) and starts
# fixture_server on port 9999. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# The same build folder and type as the test command, so neither rebuilds the other's work.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target fixture_server integration_runner -j"$(nproc)"
exec build/tests/fixture_server
