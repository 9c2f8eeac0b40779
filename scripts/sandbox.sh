#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Runs a command inside a private root: a tmpfs / with /usr and /etc bound
# read-only, an empty /dev/input, a tmpfs over /sys/devices/platform and an
# empty /data. The module's fixed paths are thus the sandbox's own, nothing
# touches the machine's real ones, and every process started inside ends
# with the sandbox (own pid namespace, dies with its parent). Its
# /etc/passwd and /etc/group are the machine's with the device's users
# system (1000) and bluetooth (1002) in place of any others of those names
# or ids: a bus resolves the users its policy names when it starts. The
# package database is there to read: dpkg-shlibdeps finds in it the
# packages of the libraries a Debian package needs.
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
# with_device_users FILE LINE...: FILE without entries of the device's
# users' names or ids, then the given lines.
with_device_users() {
  local file=$1
  shift
  grep -v -E '^(system|bluetooth):|^[^:]*:[^:]*:(1000|1002):' "$file" || true
  printf '%s\n' "$@"
}
exec 3< <(with_device_users /etc/passwd system:x:1000:1000::/:/usr/sbin/nologin \
  bluetooth:x:1002:1002::/:/usr/sbin/nologin)
exec 4< <(with_device_users /etc/group system:x:1000: bluetooth:x:1002:)
exec bwrap --die-with-parent --unshare-pid --unshare-ipc --unshare-net \
  --tmpfs / --ro-bind /usr /usr --ro-bind /etc /etc --ro-bind /var/lib/dpkg /var/lib/dpkg \
  --ro-bind-data 3 /etc/passwd --ro-bind-data 4 /etc/group \
  --symlink usr/bin /bin --symlink usr/sbin /sbin --symlink usr/lib /lib --symlink usr/lib64 /lib64 \
  --proc /proc --dev /dev --dir /dev/input --dir /tmp --dir /data \
  --ro-bind /sys /sys --tmpfs /sys/devices/platform \
  "${binds[@]}" --chdir "$dir" "$@"
