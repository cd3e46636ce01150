# RPM %preun: $1 is the number of instances left afterwards, 0 on erase. The
# Debian prerm below stops the service on erase ("remove") only; systemd,
# where it runs the service, stops it here first (RPM hosts have no
# deb-systemd-invoke).
if [ "$1" -eq 0 ]; then
    if [ -z "${QMXSMSRV_ROOT:-}" ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
        systemctl stop QMXsmsrv.service >/dev/null 2>&1 || true
    fi
    set -- remove
else
    set -- upgrade
fi
