#!/bin/sh
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Demonstrates the sensors module end to end without the device, inside the
# sandbox (scripts/sandbox.sh): the emulated proximity chip (sim-proxchip)
# and the simulated sensor daemon (sim-sensord) serve the module's paths
# (the build's board values, board.env), sensorhost loads the built
# sensors.<board>.so as the platform's
# sensor service would, switches all five sensors on and shows their events
# live for SECONDS (default 8), then everything stops cleanly.
#
# On the host the chip's input device is a FIFO, which cannot answer
# EVIOCGNAME; the host process gets the libsim-evdev-names preload, which
# answers it with the board's input device name for that FIFO alone. sensorhost itself stays
# the plain tool. In the test VM (scripts/vm.sh runs this script there, with
# busybox's sh) the guest takes the sandbox's place and the chip's input
# device is a real uinput one.
#
# Usage: scripts/demo-sensors.sh [SECONDS]   (after building preset native,
# or scripts/demo.sh; $BRELT_BUILD_DIR names another build)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BRELT_BUILD_DIR:-$top/build/native}
[ -n "${BRELT_BUILD_DIR:-}" ] || [ -d "$build" ] || build=$top/build/demo
seconds=${1:-8}
if [ ! -f "$build/board.env" ]; then
  echo "demo-sensors.sh: $build/board.env is missing; build first:" >&2
  echo "  cmake --preset native && cmake --build --preset native" >&2
  exit 1
fi
. "$build/board.env"
module=$build/sensors/sensors.$BRELT_BOARD.so

if [ -e /brelt/run ]; then
  vm=1
elif [ -z "${BRELT_DEMO_INSIDE:-}" ]; then
  for f in sensors/sensors.$BRELT_BOARD.so tools/sensorhost/sensorhost sim/sensord/sim-sensord \
           sim/proxchip/sim-proxchip sim/proxchip/libsim-evdev-names.so; do
    if [ ! -e "$build/$f" ]; then
      echo "demo-sensors.sh: $build/$f is missing; build first:" >&2
      echo "  cmake --preset native && cmake --build --preset native" >&2
      exit 1
    fi
  done
  BRELT_BUILD_DIR=$build BRELT_DEMO_INSIDE=1 exec "$top/scripts/sandbox.sh" sh "$top/scripts/demo-sensors.sh" "$seconds"
else
  vm=
fi

# Inside the sandbox or the VM from here on: its /dev/input,
# /sys/devices/platform and /data are private, and everything started here
# ends with it.
log=$(mktemp -d)
chip=
daemon=
stop_peers() {
  for pid in $chip $daemon; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  chip= daemon=
}
trap stop_peers EXIT

# Waits up to 5 s for a file to appear.
await() {
  for _ in $(seq 50); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  echo "demo-sensors.sh: $1 did not appear" >&2
  return 1
}

if [ -n "$vm" ]; then
  echo "== the guest: $(uname -srm), $(grep -c ^processor /proc/cpuinfo) processors"
  echo "== the emulated proximity chip, a uinput device reporting near and far every 1.5 s while on"
  "$build/sim/proxchip/sim-proxchip" -u -p 1500 &
  chip=$!
  await "$BRELT_CHIP_SYSFS_DIR/show"
  echo "== the kernel's input devices (the module looks \"$BRELT_PROXIMITY_INPUT_NAME\" up by name)"
  grep -E '^(N|H):' /proc/bus/input/devices
else
  echo "== the emulated proximity chip, reporting near and far every 1.5 s while on"
  "$build/sim/proxchip/sim-proxchip" -p 1500 &
  chip=$!
  await /dev/input/event0
fi

# sensorhost, which on the host needs the FIFO's name answered.
host() {
  if [ -n "$vm" ]; then
    "$build/tools/sensorhost/sensorhost" "$@"
  else
    LD_PRELOAD="$build/sim/proxchip/libsim-evdev-names.so" BRELT_EVDEV_NAMES="/dev/input/event0=$BRELT_PROXIMITY_INPUT_NAME" \
      "$build/tools/sensorhost/sensorhost" "$@"
  fi
}

echo "== the simulated sensor daemon on $BRELT_SENSORS_PIPE_DIR"
"$build/sim/sensord/sim-sensord" >"$log/sensord.log" 2>&1 &
daemon=$!
await "$BRELT_SENSORS_PIPE_DIR/fifo_dat"

echo "== sensorhost: the module's list"
host -m "$module" --list 2>/dev/null

echo "== sensorhost: all five sensors on for $seconds s (module log lines go to stderr)"
echo "   every timestamp is the monotonic clock's: now $(cut -d' ' -f1 /proc/uptime) s since boot"
host -m "$module" -t "$seconds" \
  accelerometer@4 magnetic-field@1 orientation@1 rotation-vector@2 proximity

stop_peers
echo "== the daemon's view of the commands it got"
cat "$log/sensord.log"
rm -rf "$log"
echo "== sensors demonstration done"
