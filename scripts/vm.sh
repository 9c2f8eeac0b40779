#!/bin/sh
# The sensors module on a real 32-bit ARM Linux kernel: installs what is
# needed, builds the armhf configuration, boots Debian's armmp kernel in
# qemu-system-arm (scripts/vm-run.sh) and runs the sensors demonstration
# there with the armhf programs, natively: the emulated proximity chip as a
# real uinput input device named "proximity" (sim-proxchip -u), the
# simulated sensor daemon (sim-sensord), and sensorhost loading
# sensors.brelt.so with all five sensors on for SECONDS (default 8). The
# guest then powers off.
#
# Usage: scripts/vm.sh [SECONDS]   (as root, from anywhere)
# In the guest this same script runs with --guest (POSIX sh: busybox).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != --guest ]; then
  seconds=${1:-8}
  "$top/scripts/install-deps.sh"
  cd "$top"
  cmake --preset armhf >/dev/null
  cmake --build --preset armhf
  echo "== booting the armhf kernel"
  BRELT_BUILD_DIR=$top/build/armhf exec "$top/scripts/vm-run.sh" --timeout $((seconds + 120)) \
    "$top/scripts/vm.sh" --guest "$seconds"
fi

# In the guest from here on.
seconds=$2
build=$BRELT_BUILD_DIR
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
  echo "vm.sh: $1 did not appear" >&2
  return 1
}

echo "== the guest: $(uname -srm), $(grep -c ^processor /proc/cpuinfo) processors"
echo "== the emulated proximity chip, a uinput device reporting near and far every 1.5 s while on"
"$build/sim/proxchip/sim-proxchip" -u -p 1500 &
chip=$!
await /sys/devices/platform/i2c-gpio.6/i2c-6/6-0044/show
echo "== the kernel's input devices (the module looks \"proximity\" up by name)"
for dev in /sys/class/input/event*; do
  echo "/dev/input/$(basename "$dev"): $(cat "$dev/device/name")"
done

echo "== the simulated sensor daemon on /data/misc/sens"
"$build/sim/sensord/sim-sensord" >/tmp/sensord.log 2>&1 &
daemon=$!
await /data/misc/sens/fifo_dat

echo "== sensorhost: the module's list"
"$build/tools/sensorhost/sensorhost" -m "$build/sensors/sensors.brelt.so" --list 2>/dev/null

echo "== sensorhost: all five sensors on for $seconds s; every timestamp is the monotonic clock's"
echo "   (now $(cut -d' ' -f1 /proc/uptime) s since boot)"
"$build/tools/sensorhost/sensorhost" -m "$build/sensors/sensors.brelt.so" -t "$seconds" \
  accelerometer@4 magnetic-field@1 orientation@1 rotation-vector@2 proximity

stop_peers
echo "== the daemon's view of the commands it got"
cat /tmp/sensord.log
echo "== sensors demonstration done; the guest powers off"
