#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, and
# any further ones named as arguments; only what is missing, so a second run
# does nothing. python3-sushy and redfishtool are Redfish clients that walk
# the controller simulator in its tests. mmdebstrap and systemd-container
# make and boot the Debian root of the test under a real systemd
# (scripts/systemd-live.sh); devscripts brings hardening-check for the
# package test.
set -euo pipefail
packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          python3 python3-dev libssl-dev openssl procps man-db groff-base
          python3-sushy redfishtool libsystemd-dev prometheus prometheus-node-exporter
          lintian rpm rpmlint mmdebstrap systemd-container devscripts "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
