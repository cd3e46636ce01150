# RPM %post: $1 is the number of installed instances, 1 on the first
# installation. The Debian postinst below gets "configure" and, after an
# upgrade, a previous version; systemd, where it runs the service, restarts
# it here (RPM hosts have no deb-systemd-invoke).
if [ "$1" -gt 1 ]; then
    if [ -z "${QMXSMSRV_ROOT:-}" ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
        systemctl daemon-reload >/dev/null 2>&1 || true
        systemctl try-restart QMXsmsrv.service >/dev/null 2>&1 || true
        QMXSMSRV_RESTARTED=1
    fi
    set -- configure previous
else
    set -- configure ""
fi
