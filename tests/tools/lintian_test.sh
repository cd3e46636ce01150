#!/bin/sh
# Builds the Debian package from a build directory whose daemon, libsorrel.so
# and qmxsmctl are built and runs lintian on it: no error and no warning may
# remain beyond the overrides the package documents
# (usr/share/lintian/overrides/qmxsmsrv). The whole lintian output is shown.
#
# Usage: lintian_test.sh <cpack> <build dir>. Exit 77: lintian missing (skip;
# scripts/deps.sh installs it).
set -eu

cpack=$1
build=$2
command -v lintian >/dev/null 2>&1 || { echo "lintian not found (scripts/deps.sh installs it): skipped"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qmxlintian.XXXXXX")
trap 'rm -rf "$work"' EXIT
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack -G DEB failed (are QMXsmsrv, sorrel and qmxsmctl built?)"
    exit 1
fi
set -- "$work"/out/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { echo "FAIL: expected one .deb in $work/out"; exit 1; }
echo "package: $(basename "$1")"
# Errors and warnings only; overridden tags are counted but not shown.
lintian --no-cfg --display-level '>=warning' --show-overrides "$1" >"$work/lintian.out" 2>&1 || true
grep -E '^[EW]: ' "$work/lintian.out" || true
overridden=$(grep -c '^O: ' "$work/lintian.out" || true)
left=$(grep -E '^[EW]: ' "$work/lintian.out" || true)
if [ -n "$left" ]; then
    echo "FAIL: lintian reports errors or warnings beyond the documented overrides"
    exit 1
fi
grep -q '^O: ' "$work/lintian.out" || { echo "FAIL: no override was used (is lintian reading the package?)"; exit 1; }
echo "lintian: no error or warning; $overridden overridden tag(s)"
