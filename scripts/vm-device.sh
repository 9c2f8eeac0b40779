#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# A device-like boot of the armhf build in the test VM, played as the init
# of the Android releases with the D-Bus Bluetooth stack plays it. The
# guest gets what a porter gets: the device archive that cpack makes
# (system/ as /system, ramdisk/init.brelt.rc at the ramdisk's root) and the
# tools component under /system. Boots the ARM kernel with them
# (scripts/vm-run.sh --root) and runs scripts/vm-device-init.sh there,
# which plays init from the platform's /init.rc (its stand-in) through the
# board's import of the fragment, with the platform's bus as an init
# service, then checks, as the device's users, the module with sensorhost
# --check and --verify and the agent, started with "start brelt-agent",
# against sim-btdaemon: on the platform's bus, and once more on a bus of
# the dbus package's stock policy with the shipped policy file.
# The fragment can be changed first, to see what each of its lines is for:
# --without PATTERN drops its lines that match the extended regular
# expression PATTERN (each must match one at least), --fragment FILE boots
# with FILE in its place. --agent-only leaves out the sensor daemon and
# sensorhost, for a quicker look at the agent's lines. Exits with the
# guest's status: 0 only when everything passed. No build, no package install: scripts/vm.sh --device
# does those first.
#
# Usage: scripts/vm-device.sh [--agent-only] [--fragment FILE] [--without PATTERN]...   (as root)
# BRELT_BUILD_DIR: the armhf build tree (default build/armhf).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(readlink -f "${BRELT_BUILD_DIR:-$top/build/armhf}")

fragment=
without=()
agent_only=
while [ $# -gt 0 ]; do
  if [ $# -lt 2 ] && { [ "$1" = --fragment ] || [ "$1" = --without ]; }; then
    echo "vm-device.sh: $1 needs an argument" >&2
    exit 2
  fi
  case $1 in
    --agent-only)
      agent_only=--agent-only
      shift
      continue
      ;;
    --fragment) fragment=$(readlink -f "$2") ;;
    --without) without+=("$2") ;;
    *)
      echo "usage: vm-device.sh [--agent-only] [--fragment FILE] [--without PATTERN]..." >&2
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
# The device archive, as a porter unpacks it: system/ is the device's
# /system, ramdisk/ goes into the boot image's ramdisk, whose root is the
# guest's. The tools join /system.
cpack -G TGZ --config "$build/CPackConfig.cmake" -B "$work/archive" >/dev/null
archive=$(ls "$work"/archive/*.tar.gz)
mkdir -p "$stage"
tar -xzf "$archive" -C "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /system --component tools >/dev/null
echo "== the device archive $(basename "$archive"): system/ as /system, ramdisk/ at the ramdisk's root: $(cd "$stage/ramdisk" && ls | sed 's|^|/|' | tr '\n' ' ')"
mv "$stage"/ramdisk/* "$stage/"
rmdir "$stage/ramdisk"
installed=$stage/init.brelt.rc
if [ -n "$fragment" ]; then
  cp "$fragment" "$installed"
  echo "== the fragment: $fragment in place of the archive's"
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
# (sim-proxchip -u plays its kernel driver), init's start of a service
# (run-as, a test helper: sockets, root, user and groups) and the board's
# values the build was made for (board.env, for the boot's own lines).
mkdir -p "$stage/brelt"
cp "$build/sim/proxchip/sim-proxchip" "$build/tests/run-as" "$build/board.env" "$stage/brelt/"

echo "== booting Debian's armmp kernel with them"
# The guest gets the install trees alone, not the build tree the tests use.
unset BRELT_BUILD_DIR
"$top/scripts/vm-run.sh" --timeout 180 --root "$stage" "$top/scripts/vm-device-init.sh" $agent_only
