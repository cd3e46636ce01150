#!/bin/bash
# Entry-to-report latency through the whole daemon on the simulated
# controller with its event stream: p50, p95 and max over 30 entries at
# random instants, at 0 and 0.25 s per request (interval 10 minutes: only the
# stream wakes the cycle), and over 6 entries per stream fault (interval 10 s:
# the poll takes over), plus a quiet minute's requests and CPU with and
# without the stream. Runs the long form of the StreamProcess tests of a
# build, prints their figures and checks the goal: p95 within 2 s while the
# stream is up (exit status 1 when missed).
#
# Usage: bench/stream_latency.sh <build dir> [gtest filter]
set -euo pipefail
build=$(cd "$1" && pwd)
filter=${2:-'StreamProcess.*:Faults/StreamFault.*'}
out=$(QMX_STREAM_LONG=1 "$build/tests/test_process" --gtest_filter="$filter" 2>&1) || {
    printf '%s\n' "$out" | grep -E '^\[  FAILED|Failure' >&2 || true
}
printf '%s\n' "$out" | grep -E '^\[          \] ' | sed 's/^\[          \] //'
missed=$(printf '%s\n' "$out" | awk '/stream up, .* a request/ && / 0\.00 s a request/ {
    for (i = 1; i <= NF; ++i) if ($i == "p95") { sub(/,/, "", $(i+1)); if ($(i+1) + 0 >= 2.0) print $(i+1) } }')
if [ -n "$missed" ]; then
    echo "goal missed: p95 $missed s while the stream is up (goal: under 2 s)" >&2
    exit 1
fi
