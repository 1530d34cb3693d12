#!/bin/sh
# Runs a test program as the user nobody when started as root (so that the
# cases that need an unprivileged writer run on a root CI machine too), else
# as it is. Its temporary folders go to a folder nobody may write.
# Usage: as_nobody.sh WORKDIR PROGRAM [ARGUMENT...]
work=$1
shift
rm -rf "$work" && mkdir -p "$work" && chmod 1777 "$work" || exit 1
if [ "$(id -u)" = 0 ]; then
  TMPDIR=$work exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
fi
TMPDIR=$work exec "$@"
