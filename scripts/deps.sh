#!/usr/bin/env bash
# Installs the Debian packages a task needs, and any further ones named
# after it; only what is missing, so a second run does nothing and nothing
# already installed is upgraded.
#   deps.sh demo   the build of the daemon, its tool and the simulator
#                  (scripts/demo.sh)
#   deps.sh test   that, and what the tests need (scripts/test.sh):
#                  GoogleTest and the benchmark library; man-db and groff for
#                  the manual pages' check; python3-sushy and redfishtool, the
#                  Redfish clients that walk the controller simulator;
#                  prometheus (promtool) and the node exporter for the metrics
#                  and alert rules; lintian, rpm and rpmlint for the packages;
#                  devscripts for hardening-check; mmdebstrap and
#                  systemd-container to make and boot the Debian root of the
#                  test under a real systemd (scripts/systemd-live.sh).
#   deps.sh --list demo|test   prints the packages and installs nothing.
set -euo pipefail
list=no
if [ "${1:-}" = --list ]; then
  list=yes
  shift
fi
task=${1:-test}
[ $# -gt 0 ] && shift
demo=(build-essential cmake pkg-config python3 python3-dev libssl-dev libsystemd-dev openssl procps)
case $task in
  demo) packages=("${demo[@]}") ;;
  test) packages=("${demo[@]}" libgtest-dev libgmock-dev libbenchmark-dev man-db groff-base acl
                  python3-sushy redfishtool prometheus prometheus-node-exporter
                  lintian rpm rpmlint devscripts mmdebstrap systemd-container) ;;
  *) echo "usage: $0 [--list] demo|test [package...]" >&2; exit 2 ;;
esac
packages+=("$@")
if [ $list = yes ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends --no-upgrade "${missing[@]}"
fi
