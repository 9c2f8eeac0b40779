#!/usr/bin/env bash
# The device-like boot of this build in the test VM (scripts/vm-device.sh):
# healthy, everything passes; with a line of the init fragment removed,
# sensorhost --check names what is then missing and the boot fails.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

failed=0
# boot STATUS LINES [OPTIONS...]: one boot, which must end with STATUS and
# print each of the newline-separated LINES.
boot() {
  local want=$1 lines=$2 out status line missing=
  shift 2
  out=$("$top/scripts/vm-device.sh" "$@" 2>&1)
  status=$?
  while IFS= read -r line; do
    grep -qF -- "$line" <<<"$out" || missing+="  $line"$'\n'
  done <<<"$lines"
  if [ "$status" -ne "$want" ] || [ -n "$missing" ]; then
    printf '%s\n' "$out"
    printf 'FAILED: vm-device.sh %s: status %s (wanted %s); lines missing:\n%s' "$*" "$status" "$want" "$missing"
    failed=1
  else
    echo "passed: vm-device.sh $*: status $status, $(wc -l <<<"$lines") lines found"
  fi
}

boot 0 "PASS  --check        sensorhost --check as system
PASS  --verify       sensorhost --verify -t 1 -r 5 as system: every rule holds
PASS  agent          service brelt-agent as bluetooth: registered, answered RequestPinCode with 0000, released
device-like boot: PASS"
boot 1 "FAIL  pipe directory  /data/misc/sens does not exist
device-like boot: FAIL" --without '^ *mkdir /data/misc/sens '
boot 1 "FAIL  chip enable     /sys/devices/platform/i2c-gpio.6/i2c-6/6-0044/enable cannot be opened for reading and writing by uid 1000 (system)
device-like boot: FAIL (--check)" --without '^ *chown .*/enable$'
exit "$failed"
