#!/usr/bin/env bash
# Starts the built fixture_server on port 9999, runs integration_runner
# against it and requires the all-passed report (16/16) and exit status 0.
#
# usage: end_to_end_test.sh FIXTURE_SERVER RUNNER EXPECTED_OUTPUT
source "$(dirname "$0")/lib.sh"

[ $# -eq 3 ] || fail "usage: end_to_end_test.sh FIXTURE_SERVER RUNNER EXPECTED_OUTPUT"
require_port_free
start_server "$1"
run_runner "$2"
stop_server
cat "$work/out.txt"
expect_clean_exit
grep -qxF '📊 测试结果: 16/16 通过' "$work/out.txt" || fail "the report does not say 16/16"
grep -qxF '🎉 所有测试通过！picoev 优化验证成功！' "$work/out.txt" || fail "the all-passed line is missing"
expect_output "$3"
echo "PASS: end to end, throughput $(printed_rate) req/s"
