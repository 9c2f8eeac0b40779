#!/usr/bin/env bash
# Runs a command inside a private root: a tmpfs / with /usr and /etc bound
# read-only, an empty /dev/input, a tmpfs over /sys/devices/platform and an
# empty /data. The module's fixed paths are thus the sandbox's own, nothing
# touches the machine's real ones, and every process started inside ends
# with the sandbox (own pid namespace, dies with its parent). The package
# database is there to read: dpkg-shlibdeps finds in it the packages of the
# libraries a Debian package needs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
binds=(--bind "$top" "$top")
if [ -n "${BRELT_BUILD_DIR:-}" ] && [ -d "$BRELT_BUILD_DIR" ]; then
  binds+=(--bind "$BRELT_BUILD_DIR" "$BRELT_BUILD_DIR")
fi
case "$PWD" in
  "$top"|"$top"/*|"${BRELT_BUILD_DIR:-/nonexistent}"|"${BRELT_BUILD_DIR:-/nonexistent}"/*) dir=$PWD ;;
  *) dir=/tmp ;;
esac
exec bwrap --die-with-parent --unshare-pid --unshare-ipc --unshare-net \
  --tmpfs / --ro-bind /usr /usr --ro-bind /etc /etc --ro-bind /var/lib/dpkg /var/lib/dpkg \
  --symlink usr/bin /bin --symlink usr/sbin /sbin --symlink usr/lib /lib --symlink usr/lib64 /lib64 \
  --proc /proc --dev /dev --dir /dev/input --dir /tmp --dir /data \
  --ro-bind /sys /sys --tmpfs /sys/devices/platform \
  "${binds[@]}" --chdir "$dir" "$@"
