#!/usr/bin/env bash
# Installs everything the build, the tests, the demonstration and the
# benchmarks need on a Debian 12 machine, as root, and fetches the test VM's
# kit (scripts/vm-kit.sh). Safe to run again.
# apt's output goes to a log, shown only when something fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
log=/tmp/brelt-install-deps.log

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root (it calls apt-get)" >&2
  exit 1
fi

echo "== installing dependencies (log: $log)"
exec 3>&1 4>&2 >"$log" 2>&1
trap 'status=$?; if [ $status -ne 0 ]; then cat "$log" >&4; echo "install-deps.sh: failed, see $log" >&4; fi' EXIT

export DEBIAN_FRONTEND=noninteractive
dpkg --add-architecture armhf
apt-get update
apt-get install -y --no-install-recommends \
  build-essential dpkg-dev cmake ninja-build pkg-config git ca-certificates \
  libdbus-1-dev dbus-daemon \
  android-liblog-dev android-liblog \
  libgtest-dev googletest \
  bubblewrap \
  g++-arm-linux-gnueabihf qemu-user \
  libdbus-1-dev:armhf android-liblog-dev:armhf android-liblog:armhf libgtest-dev:armhf \
  clang-14 libclang-rt-14-dev valgrind groff-base man-db file binutils lintian \
  qemu-system-arm cpio
# To profile the benchmarks and check their counts from outside (BENCHMARKS.md).
apt-get install -y --no-install-recommends strace linux-perf

# Debian's 32-bit ARM kernel, busybox and the armhf dbus-daemon for the
# armhf-vm configuration, kept under build/vm-kit.
"$top/scripts/vm-kit.sh"
