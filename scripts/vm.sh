#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# The sensors module on a real 32-bit ARM Linux kernel: installs what is
# needed, builds the armhf configuration if it is not up to date, boots
# Debian's armmp kernel in qemu-system-arm (scripts/vm-run.sh) and runs the
# sensors demonstration there (scripts/demo-sensors.sh) with the armhf
# programs, natively: the emulated proximity chip as a real uinput input
# device of the board's name, the simulated sensor daemon, and sensorhost
# loading the module with all five sensors on for SECONDS (default 8).
# The guest then powers off.
# With --device, the same build boots device-like instead
# (scripts/vm-device.sh, which takes the other options): the device
# archive and the tools component, init played from the platform's
# /init.rc through the board's import of the fragment, sensorhost --check
# and --verify as the user system, the agent started with "start
# brelt-agent" against sim-btdaemon on the platform's bus, then on a bus of
# the stock system policy.
#
# Usage: scripts/vm.sh [SECONDS]   (as root)
#        scripts/vm.sh --device [--agent-only] [--fragment FILE] [--without PATTERN]...
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

"$top/scripts/install-deps.sh"
# A --fragment FILE is named from the caller's directory.
caller=$PWD
cd "$top"
cmake --preset armhf >/dev/null
cmake --build --preset armhf
if [ "${1:-}" = --device ]; then
  shift
  cd "$caller"
  BRELT_BUILD_DIR=$top/build/armhf exec "$top/scripts/vm-device.sh" "$@"
fi
seconds=${1:-8}
echo "== booting Debian's armmp kernel in qemu-system-arm"
BRELT_BUILD_DIR=$top/build/armhf exec "$top/scripts/vm-run.sh" --timeout $((seconds + 120)) \
  "$top/scripts/demo-sensors.sh" "$seconds"
