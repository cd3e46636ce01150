#!/usr/bin/env bash
# The service under a real systemd: boots a minimal Debian 12 root with
# systemd-nspawn, installs the Debian package of a build into it and checks
# there, under the container's own systemd: READY (the unit active), the
# STATUS text in `systemctl status`, a watchdog restart of a stopped daemon,
# a reload with a good and with a bad definition file, a stop while a
# collector call hangs, and the sandbox (a write outside ReadWritePaths is
# refused). Prints the times it measured.
#
# The root is made once with mmdebstrap from Debian's packages (a few
# minutes) and kept below the build directory (systemd-root/), rebuilt when
# the package list changes; each run boots it read-only with a throw-away
# overlay, so a run leaves nothing in it. The container has only loopback.
#
# Usage: scripts/systemd-live.sh [build dir]   (default build/dev; its
# QMXsmsrv, libsorrel and qmxsmctl must be built against /usr/bin/python3).
# CPACK names the cpack to use (default: the one on the PATH).
# Exit 77: no root privileges, no Debian archive, or systemd-nspawn cannot
# run here (skip, with the reason).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build/dev}" && pwd)
boot_limit=${QMX_LIVE_BOOT_SECONDS:-300}

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root (mmdebstrap, systemd-nspawn)"
[ -f "$build/CPackConfig.cmake" ] || { echo "FAIL: $build is no configured build directory"; exit 1; }
grep -q '^QMX_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" &&
  skip "sanitizer build: its package needs the sanitizer runtime (the system build runs this test)"
case $(readlink -f "$(sed -n 's/^QMX_PYTHON:[A-Z]*=//p' "$build/CMakeCache.txt")") in
  /usr/bin/*) ;;
  *) skip "built against an interpreter of no Debian package (the system build runs this test)" ;;
esac

# The two tools, from Debian's archive, installed once.
missing=()
for p in mmdebstrap systemd-container; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
    >/dev/null 2>&1 || skip "cannot install ${missing[*]} from the Debian archive"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qmxlive.XXXXXX")
nspawn_pid=""
cleanup() {
  # The machine is powered off (SIGTERM asks its systemd to), killed if it
  # does not go, and the scratch directory removed.
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The package of this build.
if ! "${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack -G DEB failed (are QMXsmsrv, sorrel and qmxsmctl built?)"
  exit 1
fi
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one .deb in $work/out"; exit 1; }
mkdir -p "$work/share"
cp "${debs[0]}" "$work/share/qmxsmsrv.deb"

# The root: systemd and the package's dependencies (first alternatives).
packages=$( { echo systemd; dpkg-deb -f "${debs[0]}" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g'; } |
            grep -v '^$' | sort -u | paste -sd, -)
suite=bookworm
mirrors=("deb http://deb.debian.org/debian $suite main"
         "deb http://deb.debian.org/debian $suite-updates main"
         "deb http://deb.debian.org/debian-security $suite-security main")
# The unit that runs the checks at boot, enabled in the root; it does
# nothing unless the checks are bound in.
read -r -d '' check_unit <<'UNIT' || true
[Unit]
Description=QMXsmsrv checks under systemd
ConditionPathExists=/qmxlive/check.sh
After=basic.target

[Service]
Type=oneshot
ExecStart=/bin/bash /qmxlive/check.sh
StandardOutput=append:/qmxlive/check.log
StandardError=append:/qmxlive/check.log
TimeoutStartSec=infinity

[Install]
WantedBy=multi-user.target
UNIT
key=$(printf '%s\n' "$suite" "${mirrors[@]}" "$packages" "$check_unit" | sha256sum | cut -c1-16)
root=$build/systemd-root
if [ "$(cat "$root.key" 2>/dev/null)" != "$key" ] || [ ! -x "$root/usr/lib/systemd/systemd" ]; then
  echo "== making the container root $root (once per package list: $packages)"
  rm -rf "$root" "$root.new" "$root.key"
  begin=$(date +%s)
  printf '%s\n' "$check_unit" >"$work/qmxlive.service"
  if ! mmdebstrap --variant=minbase --mode=root --include="$packages" \
        --aptopt='APT::Install-Recommends "false"' \
        --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
        --dpkgopt='path-exclude=/usr/share/locale/*' \
        --customize-hook="copy-in $work/qmxlive.service /etc/systemd/system" \
        --customize-hook='chroot "$1" systemctl enable qmxlive.service' \
        --customize-hook='mkdir -p "$1/qmxlive"' \
        --customize-hook='rm -f "$1/etc/machine-id"' \
        "$suite" "$root.new" "${mirrors[@]}" >"$work/mmdebstrap.log" 2>&1; then
    tail -n 20 "$work/mmdebstrap.log"
    rm -rf "$root.new"
    skip "mmdebstrap could not make a Debian $suite root (is the Debian archive reachable?)"
  fi
  mv "$root.new" "$root"
  echo "$key" >"$root.key"
  echo "   made in $(( $(date +%s) - begin )) s, $(du -sm "$root" | cut -f1) MB"
fi

nspawn=(systemd-nspawn --quiet --register=no --keep-unit --private-network --volatile=overlay
        --directory="$root" --bind="$work/share:/qmxlive")
if ! out=$(timeout 60 "${nspawn[@]}" /bin/true 2>&1); then
  echo "$out" | tail -n 5
  skip "systemd-nspawn cannot run a container here"
fi

cp "$src/tests/tools/systemd_live_check.sh" "$work/share/check.sh"
echo "== booting the container (limit ${boot_limit} s)"
begin=$(date +%s%N)
timeout --kill-after=10 "$boot_limit" "${nspawn[@]}" --boot --console=passive >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
rc=0
wait "$nspawn_pid" || rc=$?
nspawn_pid=""
echo "   container ran $(( ($(date +%s%N) - begin) / 1000000 )) ms (exit status $rc)"
[ -f "$work/share/check.log" ] && cat "$work/share/check.log"
if [ ! -f "$work/share/done" ]; then
  tail -n 20 "$work/nspawn.log"
  echo "FAIL: the checks did not finish inside the container"
  exit 1
fi
failures=$(grep -c '^FAIL' "$work/share/check.log" || true)
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed under systemd"
  exit 1
fi
echo "live systemd checks passed in $SECONDS s"
