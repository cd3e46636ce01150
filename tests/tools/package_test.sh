#!/bin/sh
# Builds the Debian package from a build directory whose daemon, libsorrel.so
# and qmxsmctl are built, unpacks it into a scratch directory and checks the
# installed layout, its modes and owners, the control data, and the maintainer
# scripts run in that scratch root (QMXSMSRV_ROOT).
#
# Usage: package_test.sh <cpack> <build dir>. Exit 77: dpkg-deb missing (skip).
set -eu

cpack=$1
build=$2
command -v dpkg-deb >/dev/null 2>&1 || { echo "dpkg-deb not found: skipped"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qmxpackage.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack -G DEB failed (are QMXsmsrv, sorrel and qmxsmctl built?)"
    exit 1
fi
set -- "$work"/out/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { echo "FAIL: expected one .deb in $work/out"; ls -l "$work/out"; exit 1; }
deb=$1
echo "package: $(basename "$deb")"

# Control data.
dpkg-deb -f "$deb" Package | grep -qx qmxsmsrv || fail "package name is not qmxsmsrv"
depends=$(dpkg-deb -f "$deb" Depends)
# libsystemd0 and the libraries through dpkg-shlibdeps; dmidecode and procps
# (the unit's /bin/kill) by name.
for dep in libc6 libstdc++6 libssl3 libsystemd0 dmidecode procps; do
    echo "$depends" | grep -q "\\b$dep\\b" || fail "Depends lacks $dep: $depends"
done
case $(readlink -f "$(sed -n 's/^QMX_PYTHON:FILEPATH=//p' "$build/CMakeCache.txt")") in
    /usr/bin/*) echo "$depends" | grep -q 'libpython3' || fail "Depends lacks the system libpython: $depends" ;;
esac

dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
    [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script is not mode 0755"
done
grep -qx /opt/veq/halvorn/data/qmxsmsrv.conf "$work/control/conffiles" || fail "the definition file is no conffile"
grep -qx /etc/init.d/QMXsmsrv "$work/control/conffiles" || fail "the init script is no conffile"

maintainer=$(dpkg-deb -f "$deb" Maintainer)
case $maintainer in
    *@localhost*|*root@*|'') fail "no real maintainer: '$maintainer'" ;;
esac
# The system's /opt is no member: dpkg would remove it with the package.
dpkg-deb -c "$deb" | awk '$6 == "./opt/" || $6 == "opt/" { bad = 1 } END { exit bad }' ||
    fail "the package owns /opt"

# Every member belongs to root.
if dpkg-deb -c "$deb" | awk '$2 != "root/root" { bad = 1; print } END { exit bad }' >"$work/owners"; then :; else
    fail "members not owned by root: $(cat "$work/owners")"
fi

# Files and modes.
root="$work/root"
dpkg-deb -x "$deb" "$root"
q=opt/veq/halvorn
reg=$q/registry/HKEY_LOCAL_MACHINE
expect() {  # type mode path
    p="$root/$3"
    case $1 in
        f) [ -f "$p" ] && [ ! -L "$p" ] || { fail "missing file /$3"; return; } ;;
        d) [ -d "$p" ] || { fail "missing directory /$3"; return; } ;;
    esac
    mode=$(stat -c %a "$p")
    [ "$mode" = "$2" ] || fail "/$3 has mode $mode, expected $2"
}
expect f 755 $q/bin/QMXsmsrv
for module in __init__ common settings connection discovery times mapping logs; do
    expect f 644 $q/bin/qmxredfish/$module.py
done
# The module the daemon imports; nothing else in bin/ takes its name.
expect f 644 $q/bin/qmxsmsrv.py
[ "$(ls -d "$root/$q/bin/qmxsmsrv"* )" = "$root/$q/bin/qmxsmsrv.py" ] || fail "bin/ holds more than qmxsmsrv.py by that name"
[ -z "$(find "$root/$q/bin" -name '*.pyc' -o -name __pycache__)" ] || fail "compiled collector files in the package"
expect f 755 $q/bin/qmxsmctl
expect f 644 $q/data/qmxsmsrv.conf
expect f 644 $q/data/qmxsmsrv-alerts.yml
expect d 755 $q/log
expect d 750 $q/etc
expect d 755 $reg/SYSTEM/CURRENTCONTROLSET/SERVICES/QMXSYSTEMMANAGEMENTSERVICE/PARAMETERS
expect d 755 $reg/SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV
expect d 755 $reg/SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV_INTERNAL
expect f 644 usr/lib/systemd/system/QMXsmsrv.service
expect f 755 etc/init.d/QMXsmsrv
expect f 644 usr/share/man/man8/QMXsmsrv.8.gz
expect f 644 usr/share/man/man8/qmxsmctl.8.gz
expect f 644 usr/share/doc/qmxsmsrv/copyright
expect f 644 usr/share/doc/qmxsmsrv/changelog.gz
expect f 644 usr/share/lintian/overrides/qmxsmsrv
for gz in usr/share/man/man8/QMXsmsrv.8.gz usr/share/man/man8/qmxsmctl.8.gz usr/share/doc/qmxsmsrv/changelog.gz; do
    gzip -t "$root/$gz" 2>/dev/null || fail "/$gz is not gzip data"
done
# The newest changelog entry is this package's version.
version=$(dpkg-deb -f "$deb" Version)
first=$(gzip -dc "$root/usr/share/doc/qmxsmsrv/changelog.gz" 2>/dev/null | sed -n '1s/^qmxsmsrv (\([^)]*\)).*/\1/p')
[ "$first" = "$version" ] || fail "changelog names version '$first', the package is $version"
[ "$(readlink "$root/usr/sbin/qmxsmctl")" = /$q/bin/qmxsmctl ] || fail "/usr/sbin/qmxsmctl is no link to the tool"
# Stripped binaries keep the entry the platform's SIGTERM path looks up.
if command -v nm >/dev/null 2>&1; then
    nm -D --defined-only "$root/$q/bin/QMXsmsrv" | grep -qw ServiceStop || fail "QMXsmsrv does not export ServiceStop"
fi
lib=$root/$q/lib/libsorrel.so
[ -f "$lib" ] || fail "missing file /$q/lib/libsorrel.so"
[ -f "$lib" ] && case $(stat -L -c %a "$lib") in 644|755) ;; *) fail "libsorrel.so.1 has mode $(stat -L -c %a "$lib")" ;; esac
# The library has a versioned soname; the daemon loads it by the link.
[ "$(readlink "$lib")" = libsorrel.so.1 ] || fail "lib/libsorrel.so is no link to libsorrel.so.1"
if command -v readelf >/dev/null 2>&1 && [ -f "$lib" ]; then
    readelf -d "$lib" | grep -q 'Library soname: \[libsorrel\.so\.1\]' || fail "libsorrel has no soname libsorrel.so.1"
fi

# Debian's hardening flags (dpkg-buildflags): position-independent
# executables, read-only relocations bound at load, the stack protector and
# fortified libc calls. hardening-check (devscripts) too where installed.
# A sanitizer build leaves them out (its runtime brings its own checks).
hardened=1
if grep -Eq '^QMX_SANITIZE:BOOL=(ON|1|TRUE)$|^QMX_HARDENING:BOOL=(OFF|0|FALSE)$' "$build/CMakeCache.txt"; then
    hardened=0
    echo "hardening checks skipped: this build has no hardening flags (sanitizer build or QMX_HARDENING=OFF)"
fi
if [ "$hardened" = 1 ] && command -v readelf >/dev/null 2>&1; then
    for bin in $q/bin/QMXsmsrv $q/bin/qmxsmctl $q/lib/libsorrel.so.1; do
        f=$root/$bin
        [ -f "$f" ] || continue
        case $bin in
            */bin/*) readelf -h "$f" | grep -q 'Type: *DYN' || fail "/$bin is no position-independent executable" ;;
        esac
        readelf -lW "$f" | grep -q GNU_RELRO || fail "/$bin has no read-only relocations (relro)"
        readelf -dW "$f" | grep -Eq 'BIND_NOW|FLAGS_1.* NOW' || fail "/$bin is not bound at load (-z now)"
        syms=$(readelf --dyn-syms -W "$f")
        echo "$syms" | grep -q '__stack_chk_fail' || fail "/$bin is built without the stack protector"
        case $bin in
            */bin/*) echo "$syms" | grep -Eq '__[a-z0-9_]+_chk(@|$| )' || fail "/$bin calls no fortified libc function" ;;
        esac
    done
fi
if [ "$hardened" = 1 ] && command -v hardening-check >/dev/null 2>&1; then
    # What this system's dpkg-buildflags enables: control-flow protection
    # only where it gives -fcf-protection (not Debian 12).
    nocf=--nocfprotection
    DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS 2>/dev/null | grep -q fcf-protection && nocf=""
    hardening-check --quiet $nocf "$root/$q/bin/QMXsmsrv" "$root/$q/bin/qmxsmctl" "$root/$q/lib/libsorrel.so.1" ||
        fail "hardening-check: $(hardening-check $nocf "$root/$q/bin/QMXsmsrv" "$root/$q/bin/qmxsmctl" "$root/$q/lib/libsorrel.so.1" 2>&1)"
fi
[ -z "$(find "$root/$reg" -type f)" ] || fail "registry keys ship values: $(find "$root/$reg" -type f)"
[ ! -e "$root/$q/etc/credential.key" ] || fail "the package ships a key file"
# Nothing enabled by the package itself.
[ -z "$(find "$root/etc" "$root/usr/lib/systemd" -name '*.wants' -o -path '*/rc?.d/*')" ] || fail "the package enables the service"

# Maintainer scripts in the scratch root.
export QMXSMSRV_ROOT="$root"
params_dir=$root/$reg/SYSTEM/CURRENTCONTROLSET/SERVICES/QMXSYSTEMMANAGEMENTSERVICE/PARAMETERS
key=$root/$q/etc/credential.key
mkdir -p "$root/run"  # the system's, not the package's
mkdir -p "$root/var/lib/prometheus/node-exporter"  # node_exporter's
find "$root" | sort >"$work/before"
sh "$work/control/postinst" configure "" >"$work/postinst.out" 2>&1 || { cat "$work/postinst.out"; fail "postinst configure failed"; }
[ -f "$key" ] || fail "postinst created no key file"
if [ -f "$key" ]; then
    [ "$(stat -c %a "$key")" = 600 ] || fail "key file has mode $(stat -c %a "$key")"
    # Three lines of 64, 32 and 32 hexadecimal digits (comments aside).
    grep -v '^#' "$key" | awk 'length($0) != (NR == 1 ? 64 : 32) || $0 !~ /^[0-9a-f]+$/ { bad = 1 }
                               END { exit bad || NR != 3 }' || fail "key file is not three lines of hex digits"
fi
find "$root" | sort >"$work/after"
added=$(comm -13 "$work/before" "$work/after" | grep -v "^$root/$reg/.*/V_[A-Z]*\$" || true)
[ "$added" = "$key" ] || fail "postinst created more than the key file and setting values: $added"
grep -q "neither enabled nor started" "$work/postinst.out" || fail "postinst does not say the service is not enabled"
for step in VAVuverazud.pid qmxsmsrv-collector.conf "qmxsmctl credentials" qmxsmsrv.conf "qmxsmctl check-config" "enable --now"; do
    grep -q -- "$step" "$work/postinst.out" || fail "the post-install note lacks the step '$step'"
done
# Every setting at its default, every state value absent (a first start).
qmxsmctl="$root/$q/bin/qmxsmctl"
"$qmxsmctl" list >"$work/list" 2>&1 || fail "qmxsmctl list failed: $(cat "$work/list")"
unset_settings=$(grep '(absent, default' "$work/list" | grep -v '\[state\]' || true)
[ -z "$unset_settings" ] || fail "settings left absent: $unset_settings"
for state in ServiceStart CheckedTime ReadEventNumber ReadCreated ReadUpdated ReadEventClass ReadEventCode ReadRepaired; do
    grep -q "^  $state  *(absent" "$work/list" || fail "postinst stored the state value $state"
done
grep -q "^  MonitorInterval  *30\$" "$work/list" || fail "MonitorInterval is not stored at 30: $(grep MonitorInterval "$work/list")"
printf 60 >"$params_dir/V_MONITORINTERVAL"

first=$(cat "$key" 2>/dev/null || true)
# Compiled copies left of the collector package's earlier place bin/qmxsmsrv/
# (Python 2 would import its __init__.pyc before bin/qmxsmsrv.py).
mkdir -p "$root/$q/bin/qmxsmsrv/__pycache__"
printf x >"$root/$q/bin/qmxsmsrv/__init__.pyc"
printf x >"$root/$q/bin/qmxsmsrv/__pycache__/logs.cpython-311.pyc"
printf x >"$root/$q/bin/qmxsmsrv/logs.py"  # the old package's own file, dpkg's to remove
sh "$work/control/preinst" upgrade 1.0.0 >/dev/null 2>&1 || fail "preinst upgrade failed"
[ -z "$(find "$root/$q/bin/qmxsmsrv" -name '*.pyc')" ] && [ -e "$root/$q/bin/qmxsmsrv/logs.py" ] ||
    fail "preinst upgrade: compiled copies left in bin/qmxsmsrv/ (dpkg cannot delete it) or a packaged file removed"
rm -f "$root/$q/bin/qmxsmsrv/logs.py"
sh "$work/control/postinst" configure 1.0.0 >"$work/postinst2.out" 2>&1 || { cat "$work/postinst2.out"; fail "postinst upgrade failed"; }
[ "$(cat "$key" 2>/dev/null || true)" = "$first" ] || fail "postinst replaced the existing key file"
[ "$(cat "$params_dir/V_MONITORINTERVAL")" = 60 ] || fail "an upgrade replaced a changed setting"
[ ! -e "$root/$q/bin/qmxsmsrv" ] || fail "an upgrade left the collector package's earlier place bin/qmxsmsrv/"

sh "$work/control/prerm" remove >"$work/prerm.out" 2>&1 || { cat "$work/prerm.out"; fail "prerm remove failed"; }

# Purge removes the state the service and the installation left behind,
# the store's hidden files included.
params=$params_dir
printf 7 >"$params/V_READEVENTNUMBER"
printf 7 >"$params/.swap.V_READEVENTNUMBER"
printf x >"$params/.tmp.V_CHECKEDTIME.1234"
printf x >"$root/$q/log/qmxsmflw.log"
printf x >"$root/$q/log/qmxsmflw.log1"
printf x >"$root/$q/log/QMXsmsrv.status"
printf x >"$root/$q/etc/qmxsmsrv-collector.conf"
printf x >"$root/$q/etc/controller-ca.pem"  # the CA file the collector sample names
printf x >"$root/$q/etc/qmxsmsrv-collector.session"
printf x >"$root/$q/etc/qmxsmsrv-collector.session.new"
printf x >"$root/$q/etc/qmxsmsrv-collector.session.lock"
for kept in known known-journal seen state state-journal; do printf x >"$root/$q/log/qmxsmsrv-collector.$kept"; done
mkdir -p "$root/run/libsorrel"
printf x >"$root/run/libsorrel/indications.1234.spool"
mkdir -p "$root/$q/bin/__pycache__"
printf x >"$root/etc/.VEQiLO0"
printf x >"$root/run/QMXsmsrv.pid"
printf x >"$root/$q/bin/__pycache__/qmxsmsrv.cpython-311.pyc"
printf x >"$root/var/lib/prometheus/node-exporter/qmxsmsrv.prom"
mkdir -p "$root/$q/bin/qmxredfish/__pycache__"
printf x >"$root/$q/bin/qmxredfish/__pycache__/mapping.cpython-311.pyc"
printf x >"$root/$q/bin/qmxredfish/mapping.pyc"
printf x >"$root/$q/bin/qmxsmsrv.pyc"
sh "$work/control/postrm" remove >/dev/null 2>&1 || fail "postrm remove failed"
[ -f "$params/V_READEVENTNUMBER" ] && [ -f "$key" ] && [ -f "$root/$q/etc/controller-ca.pem" ] ||
    fail "postrm remove dropped state or configuration it must keep"
[ ! -e "$root/var/lib/prometheus/node-exporter/qmxsmsrv.prom" ] || fail "postrm remove left the metrics file"
sh "$work/control/postrm" purge >/dev/null 2>&1 || fail "postrm purge failed"
find "$root" | sort >"$work/purged"
left=$(comm -13 "$work/before" "$work/purged")
[ -z "$left" ] || fail "postrm purge left behind: $left"
[ -f "$root/$q/bin/QMXsmsrv" ] || fail "postrm purge removed a packaged file"

# The real thing: dpkg installs into a test root and purges it again.
if [ "$(id -u)" = 0 ] && command -v dpkg >/dev/null 2>&1; then
    dr=$work/dpkgroot
    mkdir -p "$dr/var/lib/dpkg/info" "$dr/var/lib/dpkg/updates"
    : >"$dr/var/lib/dpkg/status"
    dpkg_root() { env -u QMXSMSRV_ROOT dpkg --root="$dr" --force-depends --force-script-chrootless --log=/dev/null "$@"; }
    if dpkg_root -i "$deb" >"$work/dpkg-i.out" 2>&1; then
        [ -x "$dr/$q/bin/QMXsmsrv" ] || fail "dpkg -i: the daemon is not installed"
        [ -f "$dr/$q/etc/credential.key" ] || fail "dpkg -i: postinst made no key file"
        [ -f "$dr/$reg/SYSTEM/CURRENTCONTROLSET/SERVICES/QMXSYSTEMMANAGEMENTSERVICE/PARAMETERS/V_MONITORINTERVAL" ] ||
            fail "dpkg -i: settings not stored"
        printf x >"$dr/$q/log/qmxsmflw.log"
        printf x >"$dr/$q/etc/controller-ca.pem"
        printf x >"$dr/$reg/SYSTEM/CURRENTCONTROLSET/SERVICES/QMXSYSTEMMANAGEMENTSERVICE/PARAMETERS/.swap.V_SERVICESTART"
        [ -d "$dr/opt" ] || fail "dpkg -i: preinst did not make the missing /opt"
        dpkg_root -S /opt >/dev/null 2>&1 && fail "dpkg counts /opt as the package's"
        dpkg_root --purge qmxsmsrv >"$work/dpkg-purge.out" 2>&1 || fail "dpkg --purge failed: $(cat "$work/dpkg-purge.out")"
        ! grep -i warning "$work/dpkg-purge.out" || fail "dpkg --purge warned"
        # /opt stays: it is the system's.
        left=$(find "$dr" -path "$dr/var/lib/dpkg" -prune -o -print |
               grep -v -x -e "$dr" -e "$dr/var" -e "$dr/var/lib" -e "$dr/opt" || true)
        [ -z "$left" ] || fail "dpkg --purge left behind: $left"
    else
        fail "dpkg -i into a test root failed: $(cat "$work/dpkg-i.out")"
    fi
else
    echo "dpkg -i into a test root: skipped (needs root and dpkg)"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "package checks passed"
