# RPM %postun: $1 is 0 on erase. RPM has no purge: an erase removes what the
# service and the installation left, as the Debian postrm's "purge" does.
if [ "$1" -ne 0 ]; then
    exit 0
fi
set -- purge
