#!/bin/sh
# The init of the test VM's device-like boot (scripts/vm-device.sh runs it
# with busybox's sh, after the VM's own /init). The device and tools
# components lie under /system, as the device's archive unpacks them. What
# they do not bring is played here, each part apart and named: the chip's
# kernel driver, ueventd's rule for input devices, the image's own
# directories and the users its services run as. Init's part reads the
# installed fragment /system/etc/init/brelt.rc and plays its mkdir, chown,
# chmod and write lines trigger by trigger, so that every directory, owner
# and mode comes from the fragment itself, and starts the agent's service
# as the fragment describes it. Then, on a system bus of the dbus package's
# stock policy with the shipped policy files alone, the sensor service's
# user runs sensorhost --check and --verify against the sensor daemon and
# the chip, and the Bluetooth daemon asks the agent for a PIN code and
# releases it. A table of outcomes ends the run; the status is 0 only when
# every one passed.
set -u
fragment=/system/etc/init/brelt.rc
run_as=/brelt/run-as
logs=$(mktemp -d)
outcomes=$logs/outcomes
: >"$outcomes"
peers=
trap 'for pid in $peers; do kill "$pid" 2>/dev/null; done' EXIT

# outcome PASS|FAIL|- WHAT TEXT: prints one outcome and keeps it for the end.
outcome() {
  printf '%-4s  %-13s  %s\n' "$1" "$2" "$3" | tee -a "$outcomes"
}

# The id of a user or group by its name.
id_of() {
  awk -F: -v name="$2" '$1 == name { print $3; found = 1; exit } END { exit !found }' "/etc/$1"
}

# await FILE REGEX SECONDS [PID]: waits for a line of FILE to match, giving up
# early once process PID has ended.
await() {
  tries=$(($3 * 10))
  while [ "$tries" -gt 0 ]; do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    if [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null; then
      grep -q -- "$2" "$1" 2>/dev/null
      return
    fi
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

# What a path is now: kind and mode, owner, group.
state() {
  stat -c '%A %U %G' "$1" 2>/dev/null || echo "absent"
}

echo "== the guest: $(uname -srm), $(grep -c ^processor /proc/cpuinfo) processors"

# --- the kernel's part --------------------------------------------------------
echo "== the kernel's part: the proximity chip's driver (sim-proxchip -u), its sysfs files and input device"
/brelt/sim-proxchip -u -p 1500 >"$logs/chip" 2>&1 &
peers="$peers $!"
if ! await "$logs/chip" '^sim-proxchip: chip at ' 5 $!; then
  cat "$logs/chip"
  outcome FAIL chip "sim-proxchip did not start"
fi
chip=$(sed -n 's|^sim-proxchip: chip at \(.*\)/, .*|\1|p' "$logs/chip")
# The modes a driver gives its attributes: name and show read-only, enable
# readable by all and written by root.
chmod 0444 "$chip/name" "$chip/show"
chmod 0644 "$chip/enable"
for file in name enable show; do
  echo "   $chip/$file: $(state "$chip/$file")"
done
grep -E '^(N|H):' /proc/bus/input/devices | sed 's/^/   /'

# --- ueventd's part -----------------------------------------------------------
# Not in the fragment: ueventd's own rules give every input device's node to
# the group input, whose members read it (the sensor service among them).
echo "== ueventd's part: /dev/input/* mode 0660, owner root, group input"
chown root:input /dev/input/*
chmod 0660 /dev/input/*
for node in /dev/input/*; do
  echo "   $node: $(state "$node")"
done

# --- the image's part ---------------------------------------------------------
# The image's own init script makes /data/misc (on Android system's; root's
# here, so that the sensor daemon, which makes a missing directory itself,
# cannot stand in for the fragment), and the bus's run directory. /var/run
# is /run, as on Debian, where the Bluetooth daemon looks for the bus.
echo "== the image's part: /data/misc (mode 0771, root), /run/dbus, /var/run -> /run"
mkdir -m 0771 /data/misc
mkdir -p /run/dbus /var
ln -s /run /var/run
# The users the platform's services run as: the sensor service as system,
# in the group input as well to read the input device.
if ! { system_uid=$(id_of passwd system) && system_gid=$(id_of group system) && input_gid=$(id_of group input); }; then
  outcome FAIL users "system or the group input is missing from /etc/passwd or /etc/group (a VM kit made before the group input: run scripts/vm-kit.sh)"
fi
echo "   the sensor service's user: system ($system_uid), groups system ($system_gid) and input ($input_gid)"

# --- init's part: the fragment ------------------------------------------------
# The fragment's lines, one a line, tab-separated: "on TRIGGER COMMAND...",
# "service NAME PATH ARGS...", "option NAME OPTION...", "other - LINE" (an
# import, a line of no section). Comments and blank lines go; init splits
# words at blanks (the fragment quotes nothing).
awk '
  { sub(/^[ \t]+/, ""); sub(/[ \t]+$/, "") }
  $0 == "" || /^#/ { next }
  $1 == "on" { kind = "on"; sub(/^on[ \t]+/, ""); section = $0; next }
  $1 == "service" {
    kind = "option"; section = $2; command = $0
    sub(/^service[ \t]+[^ \t]+[ \t]*/, "", command)
    print "service\t" section "\t" command
    next
  }
  $1 == "import" || kind == "" { kind = ""; print "other\t-\t" $0; next }
  { print kind "\t" section "\t" $0 }
' "$fragment" >"$logs/fragment"

write_file() {
  printf '%s' "$2" >"$1"
}

# try COMMAND...: runs it unless an earlier step of the line failed; keeps
# what it said on failure.
try() {
  [ -z "$why" ] || return 1
  said=$("$@" 2>&1) && return 0
  why=${said:-"$* failed"}
  return 1
}

# play TRIGGER WORDS...: one command of an action, done as init does it.
played=0
unplayed=0
failures=
play() {
  trigger=$1
  shift
  why=
  target=
  case "$1 $#" in
    "mkdir 2" | "mkdir 3" | "mkdir 4" | "mkdir 5")
      # A missing directory is made (its parent must exist); mode, owner and
      # group are set either way, 0755 root root unless given.
      target=$2
      [ -d "$target" ] || try mkdir "$target"
      try chmod "${3:-0755}" "$target"
      try chown "${4:-root}:${5:-root}" "$target"
      ;;
    "chown 4")
      target=$4
      try chown "$2:$3" "$target"
      ;;
    "chmod 3")
      target=$3
      try chmod "$2" "$target"
      ;;
    write\ *)
      if [ $# -ge 3 ]; then
        target=$2
        shift 2
        try write_file "$target" "$*"
      fi
      ;;
  esac
  if [ -z "$target" ]; then
    case $1 in
      mkdir | chown | chmod | write) why="wrong number of words" ;;
      *)
        echo "   on $trigger: $*: not played (this boot plays mkdir, chown, chmod and write)"
        unplayed=$((unplayed + 1))
        return
        ;;
    esac
  fi
  if [ -n "$why" ]; then
    echo "   on $trigger: $*: FAILED: $why"
    failures="$failures; $*: $why"
  else
    echo "   on $trigger: $*: done, now $(state "$target")"
    played=$((played + 1))
  fi
}

# Android's boot triggers in the order init runs them; actions of other
# triggers (properties, say) have no place in this boot.
triggers="early-init init early-fs fs post-fs late-fs post-fs-data early-boot boot"
echo "== init's part: $fragment, its actions in the order of the boot's triggers ($triggers)"
set -f
for trigger in $triggers; do
  while IFS='	' read -r kind section words; do
    if [ "$kind" = on ] && [ "$section" = "$trigger" ]; then
      play "$trigger" $words
    fi
  done <"$logs/fragment"
done
while IFS='	' read -r kind section words; do
  case $kind in
    on) case " $triggers " in *" $section "*) ;; *) echo "   on $section: $words: not played (no such trigger in this boot)" ;; esac ;;
    other) echo "   $words: not played" ;;
  esac
done <"$logs/fragment"
set +f
skipped=
[ "$unplayed" -eq 0 ] || skipped=", $unplayed not played"
if [ -z "$failures" ]; then
  outcome PASS fragment "$played commands of $fragment done$skipped"
else
  outcome FAIL fragment "$played commands done$skipped, failed${failures#;}"
fi

# --- the system bus -----------------------------------------------------------
# The stock system.conf beside the installed system.d, which its relative
# includedir then names; the guest has no user messagebus to switch to.
conf=/system/share/dbus-1/system.conf
sed '/<user>[^<]*<\/user>/d' /usr/share/dbus-1/system.conf >"$conf"
echo "== the system bus: the dbus package's system.conf as $conf, changed only so:"
diff /usr/share/dbus-1/system.conf "$conf" | sed -n 's/^-[^-][[:space:]]*/   dropped: /p'
echo "   its system.d: $(ls /system/share/dbus-1/system.d | tr '\n' ' ')"
# It forks once it listens, leaving its pid in /run/dbus/pid.
if said=$(dbus-daemon --config-file="$conf" 2>&1); then
  peers="$peers $(cat /run/dbus/pid)"
  echo "   listening at /run/dbus/system_bus_socket: $(state /run/dbus/system_bus_socket)"
else
  outcome FAIL bus "dbus-daemon did not start: $said"
fi

# --- the sensors --------------------------------------------------------------
echo "== the sensor daemon (its vendor's service): sim-sensord as system"
"$run_as" "$system_uid" "$system_gid" /system/bin/sim-sensord >"$logs/sensord" 2>&1 &
sensord=$!
peers="$peers $sensord"
if await "$logs/sensord" '^sim-sensord: serving' 5 $sensord; then
  outcome PASS "sensor daemon" "sim-sensord serves the pipes as system"
  echo "   /data/misc/sens: $(state /data/misc/sens); fifo_cmd: $(state /data/misc/sens/fifo_cmd); fifo_dat: $(state /data/misc/sens/fifo_dat)"
else
  outcome FAIL "sensor daemon" "sim-sensord did not start as system: $(tail -n 1 "$logs/sensord")"
fi

service_user="$run_as $system_uid $system_gid,$input_gid"
echo "== the sensor service's bring-up, as system: sensorhost --check"
timeout 60 $service_user /system/bin/sensorhost --check >"$logs/check" 2>&1
status=$?
sed 's/^/   /' "$logs/check"
if [ "$status" -ne 0 ]; then
  outcome FAIL "--check" "sensorhost --check as system: $(grep -c '^FAIL' "$logs/check") FAIL lines (status $status)"
  outcome - "--verify" "not run: --check failed"
else
  outcome PASS "--check" "sensorhost --check as system: nothing the module needs is missing"
  verify="-t 1 -r 5"
  echo "== the sensor service's bring-up, as system: sensorhost --verify $verify"
    timeout 120 $service_user /system/bin/sensorhost --verify $verify >"$logs/verify" 2>&1
  status=$?
  sed 's/^/   /' "$logs/verify"
  if [ "$status" -eq 0 ]; then
    outcome PASS "--verify" "sensorhost --verify $verify as system: every rule holds"
  else
    outcome FAIL "--verify" "sensorhost --verify $verify as system: $(grep '^verify: ' "$logs/verify" || echo "status $status")"
  fi
fi

# --- the agent ----------------------------------------------------------------
# The fragment's service that runs the installed agent: its command line, its
# user and its groups (init's defaults: root, root).
set -f
service=$(awk -F'\t' '$1 == "service" && $3 ~ /^\/system\/bin\/agent( |$)/ { print $2; exit }' "$logs/fragment")
command=$(awk -F'\t' -v s="$service" '$1 == "service" && $2 == s { print $3; exit }' "$logs/fragment")
user=$(awk -F'\t' -v s="$service" '$1 == "option" && $2 == s && $3 ~ /^user / { sub(/^user /, "", $3); print $3 }' "$logs/fragment")
groups=$(awk -F'\t' -v s="$service" '$1 == "option" && $2 == s && $3 ~ /^group / { sub(/^group /, "", $3); print $3 }' "$logs/fragment")
user=${user:-root}
groups=${groups:-root}
uid=$(id_of passwd "$user") || uid=
gids=
for group in $groups; do
  gids="$gids${gids:+,}$(id_of group "$group" || echo "?$group")"
done
set +f
if ! { bt_uid=$(id_of passwd bluetooth) && bt_gid=$(id_of group bluetooth); }; then
  outcome FAIL users "bluetooth is missing from /etc/passwd or /etc/group"
fi

echo "== the Bluetooth daemon: sim-btdaemon as bluetooth, its commands through a FIFO"
mkfifo "$logs/bt.in"
"$run_as" "$bt_uid" "$bt_gid" /system/bin/sim-btdaemon <"$logs/bt.in" >"$logs/bt.out" 2>&1 &
btdaemon=$!
peers="$peers $btdaemon"
exec 3>"$logs/bt.in"
await "$logs/bt.out" '^owning org.corvane' 5 $btdaemon
sed 's/^/   sim-btdaemon: /' "$logs/bt.out"

# ask COMMAND: one command to the daemon; true when it says "ok". A daemon
# that has gone makes the write fail, not end this script.
asked=1
ask() {
  (
    trap '' PIPE
    echo "$*" >&3
  ) 2>/dev/null || return 1
  asked=$((asked + 1))
  tries=300
  while [ "$(grep -c -e '^ok$' -e '^failed' "$logs/bt.out")" -lt "$asked" ] && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  [ "$(grep -e '^ok$' -e '^failed' "$logs/bt.out" | sed -n "${asked}p")" = ok ]
}

agent_failure=
if ! grep -q '^owning org.corvane' "$logs/bt.out"; then
  agent_failure="sim-btdaemon did not start as bluetooth: $(tail -n 1 "$logs/bt.out")"
elif [ -z "$service" ]; then
  agent_failure="the fragment has no service running /system/bin/agent"
elif [ -z "$uid" ] || [ "${gids#*\?}" != "$gids" ]; then
  agent_failure="service $service: user $user or a group of $groups is not in /etc/passwd or /etc/group"
else
  echo "== init's part: service $service of the fragment: $command, user $user ($uid), groups $groups ($gids)"
  set -f
  "$run_as" "$uid" "$gids" $command >"$logs/agent.out" 2>"$logs/agent.err" &
  agent=$!
  set +f
  peers="$peers $agent"
  passkey=${command##* }
  device=o:/org/corvane/hci0/dev_00_11_22_33_44_55
  if ! ask wait RegisterAgent 10; then
    agent_failure="no RegisterAgent came"
  else
    # Who registered, in the bus's own words.
    sender=$(sed -n 's/^the daemon received RegisterAgent(.*) from \(:[0-9.]*\)$/\1/p' "$logs/bt.out")
    pid=$(dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:"$sender" 2>&1 | awk '{ print $2 }')
    ids=$(awk '$1 == "Uid:" { u = $2 } $1 == "Gid:" { g = $2 }
      $1 == "Groups:" { for (i = 2; i <= NF; i++) s = s " " $i } END { print "uid " u ", gid " g ", groups" (s == "" ? " none" : s) }' \
      "/proc/$pid/status" 2>/dev/null)
    echo "   the bus: $sender, which registered, is process $pid: $ids"
    supplementary=$(echo "$gids" | cut -s -d, -f2- | tr , '\n' | sort -n | sed 's/^/ /' | tr -d '\n')
    wanted="uid $uid, gid ${gids%%,*}, groups${supplementary:- none}"
    if [ "$ids" != "$wanted" ]; then
      agent_failure="the agent runs as $ids, not as service $service says ($wanted)"
    elif ! ask RequestPinCode "$device" || ! grep -qF "the agent answered: string \"$passkey\"" "$logs/bt.out"; then
      agent_failure="RequestPinCode was not answered with the service's passkey $passkey"
    elif ! ask Release; then
      agent_failure="Release failed"
    fi
  fi
  tries=50
  while kill -0 "$agent" 2>/dev/null && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  kill "$agent" 2>/dev/null
  wait "$agent"
  status=$?
  if [ "$status" -ne 0 ]; then
    agent_failure="${agent_failure:+$agent_failure; }the agent ended with status $status (its lines below)"
  fi
fi
exec 3>&-
wait "$btdaemon"
sed '1,2d; s/^/   sim-btdaemon: /' "$logs/bt.out"
sed 's/^/   agent (stdout): /' "$logs/agent.out" 2>/dev/null
sed 's/^/   agent (stderr): /' "$logs/agent.err" 2>/dev/null
if [ -z "$agent_failure" ]; then
  outcome PASS agent "service $service as $user: registered, answered RequestPinCode with $passkey, released"
else
  outcome FAIL agent "$agent_failure"
fi

echo "== outcomes"
cat "$outcomes"
failed=$(grep '^FAIL' "$outcomes" | cut -c7-19 | sed 's/ *$//' | tr '\n' ',' | sed 's/,$//; s/,/, /g')
if [ -z "$failed" ]; then
  echo "device-like boot: PASS"
  exit 0
fi
echo "device-like boot: FAIL ($failed)"
exit 1
