#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Installs what the build, the tests, the packages, the demonstration and
# the benchmarks need on a Debian 12 machine, and fetches the test VM's kit
# (scripts/vm-kit.sh) unless given --no-vm-kit. With --demo, only what the
# demonstration needs (no ARM libraries, no kit). Safe to run again, and
# offline once everything is there: it asks the package manager only for
# packages that are not installed (and then as root, after apt-get update).
# apt's output goes to a log; a failure prints its first error.
#
# Usage: scripts/install-deps.sh [--no-vm-kit | --demo]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
log=/tmp/brelt-install-deps.log

vm_kit=1
demo=
case "${1:-}" in
  --no-vm-kit) vm_kit= ;;
  --demo) vm_kit= demo=1 ;;
esac

# The demonstration's: the compiler and build tools, the libraries of the
# programs it runs, the bus and the sandbox.
demo_packages=(
  build-essential cmake ninja-build pkg-config
  libdbus-1-dev dbus-daemon android-liblog-dev android-liblog
  bubblewrap
)
packages=(
  "${demo_packages[@]}" dpkg-dev git ca-certificates
  libgtest-dev googletest
  # The device's 32-bit ARM build, run under qemu-arm.
  g++-arm-linux-gnueabihf qemu-user
  libdbus-1-dev:armhf android-liblog-dev:armhf android-liblog:armhf libgtest-dev:armhf
  # Fuzzing, memcheck, the manual, the packages and their check.
  clang-14 libclang-rt-14-dev valgrind groff-base man-db file binutils lintian
  # Every file's copyright and licence (reuse lint).
  reuse
  # The test VM (armhf-vm, vm.sh).
  qemu-system-arm cpio
  # To profile the benchmarks and check their counts from outside (BENCHMARKS.md).
  strace linux-perf
)
if [ -n "$demo" ]; then
  packages=("${demo_packages[@]}")
fi

# What dpkg has installed of them. A name without an architecture is
# wanted for the machine's own (dpkg-query shows those of architecture
# "all" without one).
native=$(dpkg --print-architecture)
declare -A installed=()
while IFS='|' read -r status name; do
  [ "$status" != "ii " ] || installed[$name]=1
done < <(dpkg-query -W -f='${db:Status-Abbrev}|${binary:Package}\n' "${packages[@]%%:*}" 2>/dev/null || true)
missing=()
for package in "${packages[@]}"; do
  case $package in
    *:*) [ -n "${installed[$package]:-}" ] || missing+=("$package") ;;
    *) [ -n "${installed[$package]:-}${installed[$package:$native]:-}" ] || missing+=("$package") ;;
  esac
done

# The kit is made from the archive's lists of armhf packages.
lists_lack_kernel() {
  [ -n "$vm_kit" ] && [ ! -f "$top/build/vm-kit/base.cpio.gz" ] &&
    ! apt-cache show linux-image-armmp:armhf >/dev/null 2>&1
}

# A mirror caught mid-sync serves some lists out of step with its index;
# apt-get update then fails as a whole, and the lists it could not renew
# are kept (or missing). Going on with the rest is safe: an install that
# cannot be made from them fails on its own.
updated_partly=
apt_update() {
  apt-get update || { updated_partly=1; echo "install-deps.sh: not every package list could be fetched"; }
  apt-cache show libc6 >/dev/null 2>&1
}

# Libraries installed for both architectures (Multi-Arch: same) must have
# the same version on each. When the security suite's list of one
# architecture is the one that failed, the two architectures' candidates
# part, and apt gives up ("held broken packages"): the install is tried
# once more with every architecture on the main suite's versions.
apt_install() {
  apt-get install -y --no-install-recommends "$@" && return
  [ -n "$updated_partly" ] || return 1
  local pin
  pin=$(mktemp)
  printf 'Package: *\nPin: release l=Debian-Security\nPin-Priority: 100\n' >"$pin"
  echo "install-deps.sh: trying again with the security suite's versions set aside"
  apt-get install -y --no-install-recommends -o Dir::Etc::Preferences="$pin" "$@"
  local status=$?
  rm -f "$pin"
  return $status
}

if [ ${#missing[@]} -gt 0 ] || lists_lack_kernel; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps.sh: missing: ${missing[*]:-the armhf package lists}; run as root (it calls apt-get)" >&2
    exit 1
  fi
  echo "== installing: ${missing[*]:-the package lists} (log: $log)"
  export DEBIAN_FRONTEND=noninteractive
  if ! {
    { [ -n "$demo" ] || dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf; } &&
      apt_update &&
      { [ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"; }
  } >"$log" 2>&1; then
    echo "install-deps.sh: could not install ${missing[*]:-the package lists}: $(grep -m 1 '^E: ' "$log" || tail -n 1 "$log")" >&2
    echo "install-deps.sh: is the package archive reachable? apt's whole output is in $log" >&2
    exit 1
  fi
else
  echo "== dependencies: all ${#packages[@]} packages installed"
fi

# Debian's 32-bit ARM kernel, busybox and the armhf dbus-daemon for the
# armhf-vm configuration, kept under build/vm-kit.
if [ -n "$vm_kit" ]; then
  "$top/scripts/vm-kit.sh"
fi
