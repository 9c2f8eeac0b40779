#!/usr/bin/env bash
# The sensors module on a real 32-bit ARM Linux kernel: installs what is
# needed, builds the armhf configuration if it is not up to date, boots
# Debian's armmp kernel in qemu-system-arm (scripts/vm-run.sh) and runs the
# sensors demonstration there (scripts/demo-sensors.sh) with the armhf
# programs, natively: the emulated proximity chip as a real uinput input
# device named "proximity", the simulated sensor daemon, and sensorhost
# loading sensors.brelt.so with all five sensors on for SECONDS (default 8).
# The guest then powers off.
#
# Usage: scripts/vm.sh [SECONDS]   (as root)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-8}

"$top/scripts/install-deps.sh"
cd "$top"
cmake --preset armhf >/dev/null
cmake --build --preset armhf
echo "== booting Debian's armmp kernel in qemu-system-arm"
BRELT_BUILD_DIR=$top/build/armhf exec "$top/scripts/vm-run.sh" --timeout $((seconds + 120)) \
  "$top/scripts/demo-sensors.sh" "$seconds"
