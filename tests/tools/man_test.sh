#!/bin/sh
# Renders both manual pages with man -l and fails on any formatter warning;
# checks that the sections an operator looks for are there.
# Usage: man_test.sh <source dir>. Exit 77: man missing (skip).
set -eu
src=$1
command -v man >/dev/null 2>&1 || { echo "man not found: skipped"; exit 77; }
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
out=$(mktemp)
trap 'rm -f "$out" "$out.err"' EXIT
for page in QMXsmsrv.8 qmxsmctl.8; do
    if ! MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$src/packaging/$page" >"$out" 2>"$out.err"; then
        fail "$page does not render: $(cat "$out.err")"
        continue
    fi
    [ ! -s "$out.err" ] || fail "$page renders with warnings: $(cat "$out.err")"
    [ "$(wc -l <"$out")" -gt 20 ] || fail "$page renders almost empty"
done
MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$src/packaging/QMXsmsrv.8" >"$out" 2>/dev/null
for section in SYNOPSIS OPTIONS FILES "EXIT STATUS" ALERTS TROUBLESHOOTING; do
    grep -q "^$section" "$out" || fail "QMXsmsrv(8) lacks the section $section"
done
for text in --foreground qmxsmsrv-collector.conf qmxsmsrv-collector.log QMXsmsrv.status \
            0xC000238D 0xC00023A0 0xC00023A1 0xC00023A2 0x800023A3 0x400023A4; do
    grep -q -- "$text" "$out" || fail "QMXsmsrv(8) does not mention $text"
done
# What an operator reads behind a log line or a report: the flow log's
# request lines, a bad definition file at a reload, the sandbox's way to
# another metrics directory.
for text in '"Reload"' '"CycleRequested"' SetCheckedTime 'At a reload (SIGHUP) the same' ReadWritePaths= \
            'applies at its next reload'; do
    MANWIDTH=400 LC_ALL=C.UTF-8 man -l "$src/packaging/QMXsmsrv.8" "$src/packaging/qmxsmctl.8" 2>/dev/null |
        grep -q -- "$text" || fail "the manual pages do not mention $text"
done
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "manual pages render cleanly"
