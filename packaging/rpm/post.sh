# RPM %post: $1 is the number of installed instances, 1 on the first
# installation. The Debian postinst below gets "configure" and, after an
# upgrade, a previous version.
if [ "$1" -gt 1 ]; then
    set -- configure previous
else
    set -- configure ""
fi
