#!/bin/sh
# The systemd unit: what the service manager needs of it (notify protocol,
# watchdog, reload, manual), the service user with the daemon's own drop,
# private devices and no raw I/O, no syslog.target, the offline security
# exposure kept at or below 2.0, and `systemd-analyze verify` clean on an installation
# of this build (its /opt tree bound over /opt in a private mount namespace,
# so the system is left alone; root only).
# Usage: unit_test.sh <source dir> <build dir>. Exit 77: systemd-analyze missing.
set -eu
src=$1
build=$2
unit=$src/packaging/QMXsmsrv.service
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not found: skipped"; exit 77; }
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
for line in Type=notify "ExecStart=!/opt/veq/halvorn/bin/QMXsmsrv --foreground" WatchdogSec= \
            "ExecReload=+/bin/kill -HUP \$MAINPID" "Documentation=man:QMXsmsrv(8)" ProtectSystem=strict \
            ProtectHome=yes PrivateTmp=yes NoNewPrivileges=yes "ReadWritePaths=/opt/veq/halvorn " \
            User=qmxsmsrv PrivateDevices=yes; do
    grep -qF -- "$line" "$unit" || fail "the unit lacks $line"
done
grep -q syslog.target "$unit" && fail "the unit names syslog.target"
grep -q '^CapabilityBoundingSet=.*CAP_\(SYS_RAWIO\|DAC_\)' "$unit" && fail "the unit keeps raw I/O or file-permission overrides"

out=$(systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1) ||
    fail "exposure above 2.0: $(echo "$out" | tail -1)"
echo "$out" | tail -1

if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && [ -d /opt ]; then
    dest=$(mktemp -d)
    trap 'rm -rf "$dest"' EXIT
    DESTDIR=$dest cmake --install "$build" >/dev/null 2>&1 || fail "installation into $dest failed"
    verify=$(unshare --mount --propagation private sh -c '
        mount --bind "$1/opt" /opt || exit 99
        MANPATH=$1/usr/share/man: systemd-analyze verify "$1/usr/lib/systemd/system/QMXsmsrv.service" 2>&1
    ' sh "$dest") || fail "systemd-analyze verify failed: $verify"
    [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
else
    echo "not root or no unshare: verify left out"
fi
[ "$failures" -eq 0 ] || exit 1
echo "unit checks pass"
