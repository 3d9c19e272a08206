#!/usr/bin/env bash
# With nothing on port 9999 the runner reports that the server is not
# running, after five attempts 200 ms apart, and still exits with status 0.
#
# usage: no_server_test.sh RUNNER EXPECTED_OUTPUT
source "$(dirname "$0")/lib.sh"

[ $# -eq 2 ] || fail "usage: no_server_test.sh RUNNER EXPECTED_OUTPUT"
require_port_free
run_runner "$1"
expect_clean_exit
expect_output "$2"
# Refused connections fail at once, so the five pauses make up the time.
expect_elapsed 1000 10000
echo "PASS: no server"
