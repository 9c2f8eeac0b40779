#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# The device-like boot of this build in the test VM (scripts/vm-device.sh):
# healthy, everything passes; with a line of the init fragment removed, the
# boot says what then happens and why: sensorhost --check names what is
# missing, or the agent shows how it found the bus and as whom it ran, or
# init starts it at boot. The agent's rows leave the sensors out. With
# --healthy, the healthy boot alone.
# BRELT_BUILD_DIR: the armhf build tree (default build/armhf), whose board
# values (board.env) the lines name.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "${BRELT_BUILD_DIR:-$top/build/armhf}/board.env"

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

served="registered, answered RequestPinCode with 0000, released"
boot 0 "PASS  fragment       /init.brelt.rc read through the import at /init.virt.rc:3; 9 commands of /init.rc /init.virt.rc /init.brelt.rc done
PASS  platform bus   dbus-daemon as bluetooth, /dev/socket/dbus srw-rw---- bluetooth bluetooth, every message allowed
PASS  stranger       system, not bluetooth and not in its group, is refused at /dev/socket/dbus (Permission denied)
PASS  --check        sensorhost --check as system
PASS  --verify       sensorhost --verify -t 1 -r 5 as system: every rule holds
PASS  at boot        init did not start service brelt-agent at boot (disabled)
PASS  agent          service brelt-agent (class main), started by the porter, as uid 1002, gid 1002, groups none, in /device-root with 0 shared objects loaded; through /dev/socket/dbus as the socket's owner, bluetooth (mode 660), found the bus through DBUS_SYSTEM_BUS_ADDRESS: $served
PASS  restart        service brelt-agent ended and init left it so (oneshot)
PASS  stock policy   the agent as bluetooth on the stock policy with brelt-agent.conf: registered, answered, released
device-like boot: PASS"
[ "${1:-}" != --healthy ] || exit "$failed"
# Lines removed together where their effects do not meet, one boot for the
# sensors' lines and one for the agent's: each boot costs 15 to 35 s.
boot 1 "FAIL  pipe directory  $BRELT_SENSORS_PIPE_DIR does not exist
FAIL  chip enable     $BRELT_CHIP_SYSFS_DIR/enable cannot be opened for reading and writing by uid 1000 (system)
device-like boot: FAIL" --without "^ *mkdir $BRELT_SENSORS_PIPE_DIR " --without '^ *chown .*/enable$'
boot 1 "FAIL  at boot        init started service brelt-agent at boot (class_start main: it has no disabled line), before the Bluetooth daemon was up: service brelt-agent, run 1, ended with status 1 (Can't get default adapter / The name org.corvane was not provided by any .service files); an agent that runs unasked lets every device in range pair
PASS  agent          service brelt-agent (class main), started by the porter, as uid 1002, gid 0, groups none, in /device-root with 0 shared objects loaded; through /dev/socket/dbus as the socket's owner, bluetooth (mode 660), found the bus at the address built into it (no DBUS_SYSTEM_BUS_ADDRESS in its environment): $served
device-like boot: FAIL (at boot)" --agent-only --without '^ *setenv ' --without '^ *group bluetooth$' --without '^ *disabled$'
exit "$failed"
