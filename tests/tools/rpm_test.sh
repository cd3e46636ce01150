#!/bin/sh
# Builds the RPM package from a build directory whose daemon, libsorrel.so and
# qmxsmctl are built, installs it into a test root with rpm --root, installs
# it again as an upgrade and erases it. rpm runs the scriptlets chrooted into
# that root, so a private mount namespace lends the root the system's shell,
# tools and libraries (read-only bind mounts) and /proc. Checks: the key file
# made once, every setting stored at its default and kept by an upgrade, a
# running service stopped on erase, and nothing left after the erase; and
# rpmlint clean but for the findings packaging/rpm/qmxsmsrv.rpmlintrc explains.
#
# Usage: rpm_test.sh <cpack> <build dir>. Exit 77: rpm, rpmbuild, unshare or
# root privileges missing (skip).
set -eu

if [ "${1:-}" = --inside ]; then
    shift
    work=$1
    rpmfile=$2
    r=$work/root
    q=opt/veq/halvorn
    reg=$q/registry/HKEY_LOCAL_MACHINE
    params=$r/$reg/SYSTEM/CURRENTCONTROLSET/SERVICES/QMXSYSTEMMANAGEMENTSERVICE/PARAMETERS
    failures=0
    fail() {
        echo "FAIL: $*"
        failures=$((failures + 1))
    }
    mount --make-rprivate /
    # The system's programs and the libraries the tool needs, read-only.
    # The directories every system has (the package installs into them).
    mkdir -p "$r/usr/bin" "$r/proc" "$r/dev" "$r/tmp" "$r/var/run" "$r/var/tmp" "$r/run" "$r/etc/init.d" \
             "$r/opt" "$r/usr/sbin" "$r/usr/lib/systemd/system" "$r/usr/share/doc" "$r/usr/share/man/man8"
    ln -s usr/bin "$r/bin"
    binds="/usr/bin"
    for dir in $(ldd "$work/qmxsmctl" | sed -n 's|.*=> \(/[^ ]*\) .*|\1|p; s|^[[:space:]]*\(/[^ ]*\) (.*|\1|p' |
                 xargs -n1 dirname | sort -u); do
        case $dir in /usr/bin) continue ;; esac
        binds="$binds $dir"
    done
    mounted=""
    for dir in $binds; do
        real=$(readlink -f "$dir")
        [ -e "$r$real" ] && case " $mounted " in *" $real "*) continue ;; esac
        mkdir -p "$r$real"
        mount --bind "$real" "$r$real"
        mount -o remount,ro,bind "$r$real"
        mounted="$mounted $real"
        [ "$dir" = "$real" ] || { mkdir -p "$r$(dirname "$dir")"; [ -e "$r$dir" ] || ln -s "$real" "$r$dir"; }
    done
    : >"$r/dev/null"
    mount --bind /dev/null "$r/dev/null"
    mount -t proc proc "$r/proc"
    # Outside the system's mounts: what the root holds of its own.
    list() {
        find "$r" -path "$r/proc" -prune -o -path "$r/dev" -prune -o -path "$r/var/lib/rpm" -prune \
            $(for m in $mounted; do printf ' -o -path %s -prune' "$r$m"; done) -o -print | sort
    }
    rpm --root "$r" --initdb
    list >"$work/before"

    rpm --root "$r" -i --nodeps "$rpmfile" >"$work/install.out" 2>&1 || fail "rpm -i failed: $(cat "$work/install.out")"
    grep -q "neither enabled nor started" "$work/install.out" || fail "no post-install note: $(cat "$work/install.out")"
    [ -x "$r/$q/bin/QMXsmsrv" ] || fail "rpm -i: the daemon is not installed"
    [ "$(stat -c %a "$r/$q/etc" 2>/dev/null)" = 750 ] || fail "etc/ has mode $(stat -c %a "$r/$q/etc")"
    key=$r/$q/etc/credential.key
    [ -f "$key" ] && [ "$(stat -c %a "$key")" = 600 ] || fail "%post made no private key file"
    [ "$(cat "$params/V_MONITORINTERVAL" 2>/dev/null)" = 30 ] || fail "%post stored no default MonitorInterval"
    [ ! -e "$params/V_SERVICESTART" ] || fail "%post stored the state value ServiceStart"
    [ "$(rpm --root "$r" -qc qmxsmsrv | grep -c qmxsmsrv.conf)" = 1 ] || fail "the definition file is no config file"

    # An upgrade keeps the key and a changed setting.
    first=$(cat "$key" 2>/dev/null || true)
    printf 60 >"$params/V_MONITORINTERVAL"
    rpm --root "$r" -U --replacepkgs --nodeps "$rpmfile" >"$work/upgrade.out" 2>&1 ||
        fail "rpm -U failed: $(cat "$work/upgrade.out")"
    [ "$(cat "$key" 2>/dev/null || true)" = "$first" ] || fail "an upgrade replaced the key file"
    [ "$(cat "$params/V_MONITORINTERVAL")" = 60 ] || fail "an upgrade replaced a changed setting"
    ! grep -q "neither enabled nor started" "$work/upgrade.out" || fail "an upgrade printed the first-install note"

    # A running service (a process named QMXsmsrv) and what a service leaves.
    cp /bin/sleep "$work/QMXsmsrv"
    "$work/QMXsmsrv" 300 &
    daemon=$!
    printf %s "$daemon" >"$r/var/run/QMXsmsrv.pid"
    printf 7 >"$params/V_READEVENTNUMBER"
    printf 7 >"$params/.swap.V_READEVENTNUMBER"
    printf x >"$r/$q/log/qmxsmflw.log"
    printf x >"$r/$q/log/QMXsmsrv.status"
    printf x >"$r/$q/etc/qmxsmsrv-collector.conf"
    printf x >"$r/$q/etc/controller-ca.pem"
    mkdir -p "$r/$q/bin/__pycache__"
    printf x >"$r/$q/bin/__pycache__/qmxsmsrv.cpython-311.pyc"
    printf x >"$r/etc/.VEQiLO0"
    rpm --root "$r" -e qmxsmsrv >"$work/erase.out" 2>&1 || fail "rpm -e failed: $(cat "$work/erase.out")"
    if kill -0 "$daemon" 2>/dev/null; then
        fail "rpm -e left the service running"
        kill "$daemon"
    fi
    wait "$daemon" 2>/dev/null || true
    list >"$work/after"
    left=$(comm -13 "$work/before" "$work/after")
    [ -z "$left" ] || fail "rpm -e left behind: $left"
    rpm --root "$r" -q qmxsmsrv >/dev/null 2>&1 && fail "rpm still lists the package"
    exit "$failures"
fi

cpack=$1
build=$2
for tool in rpm rpmbuild unshare; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found: skipped"; exit 77; }
done
[ "$(id -u)" = 0 ] || { echo "needs root (mount namespace, rpm --root): skipped"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qmxrpm.XXXXXX")
trap 'rm -rf "$work"' EXIT
if ! "$cpack" -G RPM --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack -G RPM failed (are QMXsmsrv, sorrel and qmxsmctl built?)"
    exit 1
fi
set -- "$work"/out/*.rpm
[ $# -eq 1 ] && [ -f "$1" ] || { echo "FAIL: expected one .rpm in $work/out"; ls -l "$work/out"; exit 1; }
echo "package: $(basename "$1")"
# rpmlint: no error beyond the documented filters (packaging/rpm/qmxsmsrv.rpmlintrc);
# without them it finds some, so the filters are read.
lint_failed=0
rpmlintrc=$(cd "$(dirname "$0")/../../packaging/rpm" && pwd)/qmxsmsrv.rpmlintrc
if command -v rpmlint >/dev/null 2>&1; then
    rpmlint -r "$rpmlintrc" "$1" >"$work/rpmlint.out" 2>&1 || true
    grep -E ': [EW]: ' "$work/rpmlint.out" || true
    summary=$(grep -E 'packages? and [0-9]+ specfiles? checked' "$work/rpmlint.out" || true)
    echo "rpmlint with the rpmlintrc: ${summary:-no summary}"
    if [ -z "$summary" ] || grep -q ': E: ' "$work/rpmlint.out" || ! echo "$summary" | grep -q ' 0 errors'; then
        echo "FAIL: rpmlint reports errors beyond the documented filters"
        lint_failed=1
    fi
    rpmlint "$1" >"$work/rpmlint-all.out" 2>&1 || true
    grep -q ': E: ' "$work/rpmlint-all.out" ||
        { echo "FAIL: rpmlint finds no error even without the filters (is it reading the package?)"; lint_failed=1; }
else
    echo "rpmlint not found (scripts/deps.sh installs it): its check left out"
fi
cp "$build/tools/qmxsmctl" "$work/qmxsmctl"
if env -u QMXSMSRV_ROOT unshare -m sh "$0" --inside "$work" "$1"; then
    [ "$lint_failed" -eq 0 ] || exit 1
    echo "rpm checks passed"
else
    echo "$? check(s) failed"
    exit 1
fi
