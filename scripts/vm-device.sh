#!/usr/bin/env bash
# A device-like boot of the armhf build in the test VM. Lays out the device
# and tools components as `cmake --install` does, under /system (as the
# device's archive is unpacked), boots the ARM kernel with them
# (scripts/vm-run.sh --root) and runs scripts/vm-device-init.sh there, which
# applies the installed init fragment (etc/init/brelt.rc) and checks, as the
# device's users, the module with sensorhost --check and --verify and the
# agent against sim-btdaemon on a bus of the dbus package's stock policy.
# The fragment can be changed first, to see what each of its lines is for:
# --without PATTERN drops its lines that match the extended regular
# expression PATTERN (each must match one at least), --fragment FILE boots
# with FILE in its place. Exits with the guest's status: 0 only when
# everything passed. No build, no package install: scripts/vm.sh --device
# does those first.
#
# Usage: scripts/vm-device.sh [--fragment FILE] [--without PATTERN]...   (as root)
# BRELT_BUILD_DIR: the armhf build tree (default build/armhf).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(readlink -f "${BRELT_BUILD_DIR:-$top/build/armhf}")

fragment=
without=()
while [ $# -gt 0 ]; do
  if [ $# -lt 2 ] && { [ "$1" = --fragment ] || [ "$1" = --without ]; }; then
    echo "vm-device.sh: $1 needs an argument" >&2
    exit 2
  fi
  case $1 in
    --fragment) fragment=$(readlink -f "$2") ;;
    --without) without+=("$2") ;;
    *)
      echo "usage: vm-device.sh [--fragment FILE] [--without PATTERN]..." >&2
      exit 2
      ;;
  esac
  shift 2
done
if [ ! -x "$build/tests/run-as" ]; then
  echo "vm-device.sh: no armhf build with its tests in $build; build it first (cmake --build --preset armhf)" >&2
  exit 1
fi

. "$top/scripts/vm-libs.sh"
work=$(vm_work_dir vm-device)
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM INT HUP
stage=$work/root
for component in device tools; do
  DESTDIR=$stage cmake --install "$build" --prefix /system --component "$component" >/dev/null
done
installed=$stage/system/etc/init/brelt.rc
if [ -n "$fragment" ]; then
  cp "$fragment" "$installed"
  echo "== the fragment: $fragment in place of the installed one"
fi
for pattern in "${without[@]}"; do
  if ! grep -qE -- "$pattern" "$installed"; then
    echo "vm-device.sh: no line of the fragment matches '$pattern'" >&2
    exit 2
  fi
  grep -nE -- "$pattern" "$installed" | sed 's/^\([0-9]*\):[[:space:]]*/== the fragment without its line \1: /'
done
for pattern in "${without[@]}"; do
  grep -vE -- "$pattern" "$installed" >"$work/fragment" || true
  mv "$work/fragment" "$installed"
done
# What the device has beside the components, from the build: the chip
# (sim-proxchip -u plays its kernel driver) and init's switch of a
# service's user and groups (run-as, a test helper).
mkdir -p "$stage/brelt"
cp "$build/sim/proxchip/sim-proxchip" "$build/tests/run-as" "$stage/brelt/"

echo "== booting Debian's armmp kernel with the device and tools components under /system"
# The guest gets the install trees alone, not the build tree the tests use.
unset BRELT_BUILD_DIR
"$top/scripts/vm-run.sh" --timeout 180 --root "$stage" "$top/scripts/vm-device-init.sh"
