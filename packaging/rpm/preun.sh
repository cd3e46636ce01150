# RPM %preun: $1 is the number of instances left afterwards, 0 on erase. The
# Debian prerm below stops the service on erase ("remove") only.
if [ "$1" -eq 0 ]; then
    set -- remove
else
    set -- upgrade
fi
