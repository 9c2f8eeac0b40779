#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Rehearses the pairing agent's conversation: a private system bus, the
# simulated Bluetooth daemon, and `agent` in agent mode with a passkey. The
# daemon sends each kind of request and then a Release; each exchange is
# printed as what was asked, what the agent printed and what it answered.
# Runs inside the sandbox, so nothing outlives it. Needs a native build
# ($BRELT_BUILD_DIR, else build/native, else scripts/demo.sh's build/demo).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BRELT_BUILD_DIR:-$top/build/native}
[ -n "${BRELT_BUILD_DIR:-}" ] || [ -d "$build" ] || build=$top/build/demo
if [ -z "${BRELT_DEMO_INSIDE:-}" ]; then
  BRELT_DEMO_INSIDE=1 BRELT_BUILD_DIR=$build exec "$top/scripts/sandbox.sh" bash "$top/scripts/demo-agent.sh"
fi

work=$(mktemp -d /tmp/demo-agent.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/bus.conf" <<CONF
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
exec 3< <(exec dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=1 2>/dev/null)
pids+=($!)
read -r -t 10 address <&3
export DBUS_SYSTEM_BUS_ADDRESS=$address
echo "== a private system bus at $address"

coproc DAEMON { exec "$build/sim/btdaemon/sim-btdaemon"; }
pids+=("$DAEMON_PID")

# Prints the agent's output that has not been shown yet.
shown_out=0 shown_err=0
agent_output() {
  local n
  n=$(wc -l <"$work/agent.out")
  tail -n "+$((shown_out + 1))" "$work/agent.out" | head -n "$((n - shown_out))" | sed 's/^/   agent prints:    /'
  shown_out=$n
  n=$(wc -l <"$work/agent.err")
  tail -n "+$((shown_err + 1))" "$work/agent.err" | head -n "$((n - shown_err))" | sed 's/^/   agent reports:   /'
  shown_err=$n
}

# Reads the daemon's lines up to the end of one command and shows them.
daemon_output() {
  local line
  while IFS= read -r -t 30 line <&"${DAEMON[0]}"; do
    case $line in
      ok) return 0 ;;
      failed:*) echo "   $line"; return 1 ;;
      "asking the agent: "*) echo "-> the daemon asks ${line#asking the agent: }" ;;
      "the agent answered: "*) agent_output; echo "<- the agent answers ${line#the agent answered: }" ;;
      "the daemon received "*) echo "   the daemon receives ${line#the daemon received }" ;;
      *) echo "   daemon: $line" ;;
    esac
  done
  return 1
}
daemon() { echo "$*" >&"${DAEMON[1]}"; daemon_output; }

daemon_output
: >"$work/agent.out"
: >"$work/agent.err"
echo "== agent 123456 (agent mode, passkey 123456)"
"$build/agent/agent" 123456 >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
pids+=("$agent")
daemon wait RegisterAgent

dev=o:/org/corvane/hci0/dev_00_11_22_33_44_55
echo "== the daemon's requests"
daemon RequestPinCode "$dev"
daemon RequestPasskey "$dev"
daemon RequestConfirmation "$dev" u:123456
daemon Authorize "$dev" s:0000111f-0000-1000-8000-00805f9b34fb
daemon Cancel
daemon Release

status=0
wait "$agent" || status=$?
agent_output
echo "== the agent ended with status $status"
