#!/bin/sh
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# The init of the test VM's device-like boot (scripts/vm-device.sh runs it
# with busybox's sh, after the VM's own /init). The device archive lies as
# a porter puts it on a device: its system/ as /system, its ramdisk's
# /init.brelt.rc at the root; the tools component joins /system. What the
# archive does not bring is played here, each part apart and named: the
# chip's kernel driver, ueventd's rule for input devices, the image's own
# directories, and the platform's own init files (stand-ins written here:
# /init.rc with the system bus's service, and the board's
# /init.virt.rc holding the one import line a porter adds for brelt).
# Init's part is played as the init of the Android releases with the D-Bus
# Bluetooth stack plays it: /init.rc and the files it imports, the actions
# of the boot's triggers in that init's order, class_start, and the
# services' options class, user, group, disabled, oneshot, setenv and
# socket; every line and option it does not play is printed with its file
# and line number. Programs under /system run in a root holding /system,
# /dev and /proc alone, as on the device, where no library of Debian's is.
# Then the sensor service's user runs sensorhost --check and --verify
# against the sensor daemon and the chip; the Bluetooth daemon comes up,
# "start brelt-agent" starts the agent as a porter would, and the daemon
# asks it for a PIN code and releases it; then once more on a bus of the
# dbus package's stock policy with the shipped policy file. A table of
# outcomes ends the run; the status is 0 only when every one passed. With
# --agent-only, the sensor daemon and sensorhost are left out.
set -u
agent_only=${1:-}
# The board's values of the build (board.env): the pipes' directory, say.
. /brelt/board.env
run_as=/brelt/run-as
device_root=/device-root
hardware=virt
platform_socket=/dev/socket/dbus
logs=$(mktemp -d)
outcomes=$logs/outcomes
: >"$outcomes"
peers=
# The peers and the supervisors of init's services first, so that none
# starts a service again; then the services.
trap 'for pid in $peers $(cat "$logs"/svc.*.pid 2>/dev/null); do kill "$pid" 2>/dev/null; done' EXIT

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

# The user, group and supplementary groups of a process, as one line.
ids_of() {
  awk '$1 == "Uid:" { u = $2 } $1 == "Gid:" { g = $2 }
    $1 == "Groups:" { for (i = 2; i <= NF; i++) s = s " " $i } END { print "uid " u ", gid " g ", groups" (s == "" ? " none" : s) }' \
    "/proc/$1/status" 2>/dev/null
}

# What a program said on its first two lines of FILE, as one line.
first_lines() {
  head -n 2 "$1" 2>/dev/null | tr '\n' '/' | sed 's|/$||; s|/| / |g'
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
# The image's own init script makes the parent of the pipes' directory
# (/data/misc on Android, system's; root's here, so that the sensor daemon,
# which makes a missing directory itself, cannot stand in for the fragment).
pipe_parent=$(dirname "$BRELT_SENSORS_PIPE_DIR")
echo "== the image's part: $pipe_parent (mode 0771, root)"
mkdir -p "$pipe_parent"
chmod 0771 "$pipe_parent"
# The users the platform's services run as: the sensor service as system,
# in the group input as well to read the input device.
if ! { system_uid=$(id_of passwd system) && system_gid=$(id_of group system) && input_gid=$(id_of group input) &&
  bt_uid=$(id_of passwd bluetooth) && bt_gid=$(id_of group bluetooth); }; then
  outcome FAIL users "system, bluetooth or the group input is missing from /etc/passwd or /etc/group (a VM kit made before the group input: run scripts/vm-kit.sh)"
fi
echo "   the sensor service's user: system ($system_uid), groups system ($system_gid) and input ($input_gid)"

# --- the platform's part: stand-ins for its own init files and bus ------------
# Only what the device's boot does around the fragment: the services'
# environment, the start of the classes, the system bus as the platform
# runs it (an init service as bluetooth, its socket made by init, a
# configuration that allows everything), and the board's import line.
echo "== the platform's part, written by this boot in its place: /init.rc, the board's /init.$hardware.rc (ro.hardware=$hardware), the bus's /system/etc/dbus.conf"
cat >/init.rc <<'EOF'
# The platform's /init.rc, as the test VM's device-like boot stands in for it.
import /init.${ro.hardware}.rc

on init
    export PATH /sbin:/vendor/bin:/system/sbin:/system/bin:/system/xbin
    export LD_LIBRARY_PATH /vendor/lib:/system/lib
    export ANDROID_ROOT /system
    export ANDROID_DATA /data

on boot
    class_start core
    class_start main

service dbus /usr/bin/dbus-daemon --config-file=/system/etc/dbus.conf --nofork
    class main
    socket dbus stream 660 bluetooth bluetooth
    user bluetooth
    group bluetooth
EOF
cat >/init.$hardware.rc <<'EOF'
# The board's /init.virt.rc, as the test VM's device-like boot stands in for
# it: the line a porter adds for brelt.
import /init.brelt.rc
EOF
mkdir -p /system/etc
cat >/system/etc/dbus.conf <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <!-- The socket init made and passed on (here in systemd's way). -->
  <listen>systemd:</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
for file in /init.rc /init.$hardware.rc; do
  grep -n . "$file" | sed "s|^|   $file:|"
done
echo "   /system/etc/dbus.conf: every user may connect, own every name, send and receive everything"

# --- init's part ---------------------------------------------------------------
# Every file init reads, one record a line, tab-separated: KIND, FILE:LINE,
# SECTION, TEXT. KIND is "on" (SECTION the trigger), "command" (a line of an
# action), "service" (SECTION its name, TEXT its program and arguments),
# "option" (a line of a service), "import" (TEXT the path) or "stray" (a
# line of no section). Comments and blank lines go; init splits words at
# blanks (these files quote nothing). Imported files are read after the
# file that imports them, in the order of their import lines.
rc=$logs/rc
: >"$rc"
# What init's export commands set, NAME=VALUE a line, for every service.
: >"$logs/env"
parse_rc() {
  awk -v file="$1" '
    { line = $0; sub(/^[ \t]+/, "", line); sub(/[ \t]+$/, "", line); where = file ":" FNR }
    line == "" || line ~ /^#/ { next }
    { n = split(line, w, /[ \t]+/) }
    w[1] == "import" { kind = ""; print "import\t" where "\t-\t" w[2]; next }
    w[1] == "on" { kind = "command"; section = line; sub(/^on[ \t]+/, "", section); print "on\t" where "\t" section "\t"; next }
    w[1] == "service" {
      kind = "option"; section = w[2]; text = line
      sub(/^service[ \t]+[^ \t]+[ \t]*/, "", text)
      print "service\t" where "\t" section "\t" text
      next
    }
    kind == "" { print "stray\t" where "\t-\t" line; next }
    { print kind "\t" where "\t" section "\t" line }
  ' "$1" >>"$rc"
}

echo "== init's part: /dev/socket (0755, root), then /init.rc and what it imports, read before any file system is mounted"
mkdir -m 0755 /dev/socket
files=
queue=/init.rc
while [ -n "$queue" ]; do
  set -- $queue
  file=$1
  shift
  queue=$*
  files="$files $file"
  parse_rc "$file"
  while IFS='	' read -r kind where section text; do
    [ "$kind" = import ] && [ "${where%:*}" = "$file" ] || continue
    path=$(echo "$text" | sed "s/\${ro.hardware}/$hardware/g")
    if [ -f "$path" ]; then
      echo "   $where: import $text: reads $path"
      queue="$queue $path"
    else
      echo "   $where: import $text: no file $path; init goes on without it"
    fi
  done <"$rc"
done

# The device's root for programs under /system: /system, /dev (with init's
# sockets) and /proc of this guest, and nothing else: no /lib, no /usr.
mkdir -p "$device_root/system" "$device_root/dev" "$device_root/proc"
mount --bind /system "$device_root/system"
mount --bind /dev "$device_root/dev"
mount -t proc proc "$device_root/proc"
echo "   programs under /system run in $device_root: $(ls "$device_root" | tr '\n' ' ')and nothing else (no /lib, no /usr), as on the device"

# A service's options: "options NAME WORD" prints the rest of each of its
# option lines that begin with WORD and have the words that option takes;
# "has_option NAME WORD" says whether one does.
options() {
  awk -F'\t' -v s="$1" -v o="$2" '$1 == "option" && $3 == s { n = split($4, w, /[ \t]+/)
    words = o == "setenv" ? 3 : o == "socket" ? 6 : o == "disabled" || o == "oneshot" ? 1 : 2
    if (w[1] == o && (n == words || (o == "group" && n > 2))) { text = $4; sub(/^[^ \t]+[ \t]*/, "", text); print text } }' "$rc"
}
has_option() {
  options "$1" "$2" | grep -q '^'
}
service_line() {
  awk -F'\t' -v s="$1" '$1 == "service" && $3 == s { print $4; exit }' "$rc"
}

# What init does not play: lines outside sections, actions of triggers
# other than the boot's, commands other than those below, and service
# options other than class, user, group, disabled, oneshot, setenv and
# socket; and a service option that is not understood.
triggers="early-init init early-fs fs post-fs post-fs-data early-boot boot"
unplayed=0
while IFS='	' read -r kind where section text; do
  why=
  case $kind in
    stray) why="not in a section" ;;
    on) case " $triggers " in *" $section "*) ;; *) why="no such trigger in this boot (it plays $triggers)" ;; esac ;;
    command)
      case " $triggers " in
        *" $section "*)
          case ${text%% *} in
            mkdir | chown | chmod | write | export | class_start | start | stop) ;;
            *) why="this boot plays mkdir, chown, chmod, write, export, class_start, start and stop" ;;
          esac
          ;;
        *) why="on $section: no such trigger in this boot" ;;
      esac
      ;;
    option)
      set -f
      set -- $text
      set +f
      case "$1 $#" in
        "class 2" | "user 2" | "disabled 1" | "oneshot 1" | "setenv 3" | "socket 6") ;;
        group\ *) [ $# -ge 2 ] || why="a group line names at least one group" ;;
        class\ * | user\ * | disabled\ * | oneshot\ * | setenv\ * | socket\ *) why="not understood: wrong number of words" ;;
        *) why="this boot plays class, user, group, disabled, oneshot, setenv and socket" ;;
      esac
      ;;
  esac
  [ "$kind" != on ] || text="on $section"
  if [ -n "$why" ]; then
    echo "   $where: $text: not played: $why"
    unplayed=$((unplayed + 1))
  fi
done <"$rc"

# --- init's services ----------------------------------------------------------
# service_start NAME WHY: starts a service that is not running, and watches
# it as init does: when it ends, init starts it again 5 s later unless it
# is oneshot or was stopped. Its output, which init sends to /dev/null, is
# kept here for the report. Each event is printed and kept in
# svc.NAME.events.
event() {
  line="$(cut -d' ' -f1 /proc/uptime) $2"
  echo "$line" >>"$logs/svc.$1.events"
  echo "   init: $2"
}

# The command that starts service NAME, in $launch, or why it cannot start
# in $launch_failure.
service_command() {
  name=$1
  launch=
  launch_failure=
  set -f
  command=$(service_line "$name")
  user=$(options "$name" user | tail -n 1)
  groups=$(options "$name" group | tail -n 1)
  uid=$(id_of passwd "${user:-root}") || launch_failure="no user ${user} in /etc/passwd"
  gids=
  for group in ${groups:-root}; do
    gids="$gids${gids:+,}$(id_of group "$group" || echo "?")"
  done
  case $gids in *"?"*) launch_failure="a group of '$groups' is not in /etc/group" ;; esac
  sockets=
  while read -r sname stype smode suser sgroup; do
    [ -n "$sname" ] || continue
    suid=$(id_of passwd "$suser") && sgid=$(id_of group "$sgroup") ||
      launch_failure="socket $sname: no user $suser or group $sgroup"
    sockets="$sockets --socket $sname $stype $smode $suid $sgid"
  done <<EOF
$(options "$name" socket)
EOF
  environment=$(tr '\n' ' ' <"$logs/env" | sed 's/ $//')
  while read -r vname vvalue; do
    [ -n "$vname" ] && environment="$environment${environment:+ }$vname=$vvalue"
  done <<EOF
$(options "$name" setenv)
EOF
  root=
  case $command in /system/*) root="--root $device_root" ;; esac
  launch="env -i $environment $run_as $sockets $root $uid $gids $command"
  set +f
}

supervise() {
  # Not the Bluetooth daemon's command pipe (descriptor 3), which would
  # then never end for it (a redirection of the call would only move it).
  exec 3>&-
  name=$1
  why=$2
  while :; do
    run=$(($(cat "$logs/svc.$name.runs" 2>/dev/null || echo 0) + 1))
    echo "$run" >"$logs/svc.$name.runs"
    service_command "$name"
    if [ -n "$launch_failure" ]; then
      event "$name" "service $name cannot start: $launch_failure"
      break
    fi
    set -f
    $launch </dev/null >"$logs/svc.$name.$run.out" 2>"$logs/svc.$name.$run.err" &
    pid=$!
    set +f
    echo "$pid" >"$logs/svc.$name.pid"
    event "$name" "service $name started ($why), run $run: pid $pid"
    wait "$pid"
    status=$?
    rm -f "$logs/svc.$name.pid"
    said=$(first_lines "$logs/svc.$name.$run.err")
    event "$name" "service $name, run $run, ended with status $status${said:+ ($said)}"
    if [ -e "$logs/svc.$name.stopped" ]; then
      break
    fi
    if has_option "$name" oneshot; then
      event "$name" "service $name is oneshot: init leaves it stopped"
      break
    fi
    event "$name" "service $name is not oneshot: init starts it again in 5 s"
    sleep 5
    [ ! -e "$logs/svc.$name.stopped" ] || break
    why="started again by init"
  done
}

service_start() {
  if [ -e "$logs/svc.$1.pid" ]; then
    echo "   init: start $1: running already"
    return
  fi
  rm -f "$logs/svc.$1.stopped"
  supervise "$1" "$2" &
  peers="$peers $!"
  await "$logs/svc.$1.events" "service $1 \(started\|cannot start\)" 5
}

# Init kills a service it stops.
service_stop() {
  touch "$logs/svc.$1.stopped"
  pid=$(cat "$logs/svc.$1.pid" 2>/dev/null) && kill -KILL "$pid" && echo "   init: stop $1: pid $pid killed"
}

# play WHERE TRIGGER WORDS...: one command of an action, done as init does it.
played=0
failures=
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
play() {
  where=$1
  trigger=$2
  shift 2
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
    "export 3")
      # For every service started from now on.
      echo "$2=$3" >>"$logs/env"
      echo "   $where: on $trigger: export $2 $3: done"
      played=$((played + 1))
      return
      ;;
    "class_start 2")
      echo "   $where: on $trigger: class_start $2"
      played=$((played + 1))
      for name in $(awk -F'\t' '$1 == "service" { print $3 }' "$rc"); do
        class=$(options "$name" class | tail -n 1)
        [ "${class:-default}" = "$2" ] || continue
        if has_option "$name" disabled; then
          echo "   init: service $name is disabled: class_start $2 does not start it"
        else
          service_start "$name" "class_start $2"
        fi
      done
      return
      ;;
    "start 2")
      played=$((played + 1))
      service_start "$2" "start $2, $where"
      return
      ;;
    "stop 2")
      played=$((played + 1))
      service_stop "$2"
      return
      ;;
  esac
  if [ -z "$target" ]; then
    case $1 in
      mkdir | chown | chmod | write | export | class_start | start | stop) why="wrong number of words" ;;
      *) return ;;
    esac
  fi
  if [ -n "$why" ]; then
    echo "   $where: on $trigger: $*: FAILED: $why"
    failures="$failures; $where: $*: $why"
  else
    echo "   $where: on $trigger: $*: done, now $(state "$target")"
    played=$((played + 1))
  fi
}

echo "== init's part: the actions of the boot's triggers in init's order ($triggers)"
set -f
for trigger in $triggers; do
  while IFS='	' read -r kind where section text; do
    if [ "$kind" = command ] && [ "$section" = "$trigger" ]; then
      play "$where" "$trigger" $text
    fi
  done <"$rc"
done
set +f
skipped=
[ "$unplayed" -eq 0 ] || skipped=", $unplayed lines not played"
importer=$(awk -F'\t' '$1 == "import" && $4 == "/init.brelt.rc" { print $2; exit }' "$rc")
case " $files " in
  *" /init.brelt.rc "*) reached="/init.brelt.rc read through the import at $importer" ;;
  *) reached= ;;
esac
if [ -z "$reached" ]; then
  outcome FAIL fragment "no file init reads imports /init.brelt.rc: init never reads it"
elif [ -z "$failures" ]; then
  outcome PASS fragment "$reached; $played commands of$files done$skipped"
else
  outcome FAIL fragment "$reached; $played commands done$skipped, failed${failures#;}"
fi

# --- the platform's bus -------------------------------------------------------
# bus_call ADDRESS [RUN-AS IDS]: one call to the bus itself; what it said.
bus_call() {
  DBUS_SYSTEM_BUS_ADDRESS=$1 ${2:+$run_as $2} dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetId 2>&1
}
echo "== the platform's bus: service dbus of /init.rc, at $platform_socket"
tries=50
until bus_call "unix:path=$platform_socket" >/dev/null || [ "$tries" -eq 0 ]; do
  sleep 0.1
  tries=$((tries - 1))
done
bus_pid=$(cat "$logs/svc.dbus.pid" 2>/dev/null)
socket_state=$(state "$platform_socket")
echo "   $platform_socket: $socket_state; the bus: pid ${bus_pid:-none}, $(ids_of "${bus_pid:-0}")"
if ! said=$(bus_call "unix:path=$platform_socket"); then
  outcome FAIL "platform bus" "no bus answers at $platform_socket: $said $(cat "$logs"/svc.dbus.*.err 2>/dev/null | head -n 3)"
elif [ "$socket_state" != "srw-rw---- bluetooth bluetooth" ] || [ "$(ids_of "$bus_pid" | cut -d, -f1)" != "uid $bt_uid" ]; then
  outcome FAIL "platform bus" "the bus or its socket is not the platform's (bluetooth's, mode 0660)"
else
  outcome PASS "platform bus" "dbus-daemon as bluetooth, $platform_socket srw-rw---- bluetooth bluetooth, every message allowed"
fi
# Only the socket's owner and group get in: the sensor service's user, say,
# is refused by the kernel before the bus sees it.
said=$(bus_call "unix:path=$platform_socket" "$system_uid $system_gid")
echo "   as system ($system_uid, groups $system_gid): $said"
case $said in
  *"Permission denied"*) outcome PASS stranger "system, not bluetooth and not in its group, is refused at $platform_socket (Permission denied)" ;;
  *) outcome FAIL stranger "system got through $platform_socket: $said" ;;
esac

# --- the sensors --------------------------------------------------------------
if [ -n "$agent_only" ]; then
  outcome - sensors "not run: --agent-only"
else
  echo "== the sensor daemon (its vendor's service): sim-sensord as system"
  "$run_as" "$system_uid" "$system_gid" /system/bin/sim-sensord >"$logs/sensord" 2>&1 &
  sensord=$!
  peers="$peers $sensord"
  if await "$logs/sensord" '^sim-sensord: serving' 5 $sensord; then
    outcome PASS "sensor daemon" "sim-sensord serves the pipes as system"
    echo "   $BRELT_SENSORS_PIPE_DIR: $(state "$BRELT_SENSORS_PIPE_DIR"); fifo_cmd: $(state "$BRELT_SENSORS_PIPE_DIR/fifo_cmd"); fifo_dat: $(state "$BRELT_SENSORS_PIPE_DIR/fifo_dat")"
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
fi

# --- the agent ----------------------------------------------------------------
# The fragment's service that runs the agent of the device archive.
service=$(awk -F'\t' '$1 == "service" && $4 ~ /^\/system\/bin\/agent( |$)/ { print $3; exit }' "$rc")

# The Bluetooth daemon: sim-btdaemon as bluetooth on the bus at ADDRESS,
# its commands through a FIFO on descriptor 3.
bt_start() {
  bt_out=$logs/bt.$1.out
  mkfifo "$logs/bt.$1.in"
  DBUS_SYSTEM_BUS_ADDRESS=$2 "$run_as" "$bt_uid" "$bt_gid" /system/bin/sim-btdaemon <"$logs/bt.$1.in" >"$bt_out" 2>&1 &
  btdaemon=$!
  peers="$peers $btdaemon"
  exec 3>"$logs/bt.$1.in"
  asked=1
  await "$bt_out" '^owning org.corvane' 5 $btdaemon
  sed 's/^/   sim-btdaemon: /' "$bt_out"
  grep -q '^owning org.corvane' "$bt_out"
}
bt_stop() {
  exec 3>&-
  wait "$btdaemon"
  sed '1,2d; s/^/   sim-btdaemon: /' "$bt_out"
}

# ask COMMAND: one command to the daemon; true when it says "ok". A daemon
# that has gone makes the write fail, not end this script.
ask() {
  (
    trap '' PIPE
    echo "$*" >&3
  ) 2>/dev/null || return 1
  asked=$((asked + 1))
  tries=300
  while [ "$(grep -c -e '^ok$' -e '^failed' "$bt_out")" -lt "$asked" ] && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  [ "$(grep -e '^ok$' -e '^failed' "$bt_out" | sed -n "${asked}p")" = ok ]
}

# How a process of these ids gets through the platform's socket (connecting
# needs write permission on it), or that it does not.
socket_access() {
  set -- "$1" "$2" $(stat -c '%a %u %g %U %G' "$platform_socket")
  if [ "$1" -eq 0 ]; then
    echo "as root, whom no mode stops"
  elif [ "$1" -eq "$4" ]; then
    [ $((0$3 >> 6 & 2)) -ne 0 ] && echo "as the socket's owner, $6 (mode $3)" ||
      echo "none: it is the socket's owner, $6, whom mode $3 does not let write"
  elif echo ",$2," | grep -q ",$5,"; then
    [ $((0$3 >> 3 & 2)) -ne 0 ] && echo "through the socket's group, $7 (mode $3)" ||
      echo "none: it is in the socket's group, $7, which mode $3 does not let write"
  elif [ $((0$3 & 2)) -ne 0 ]; then
    echo "through mode $3, which lets anyone in"
  else
    echo "none: neither the socket's owner ($6) nor in its group ($7), and mode $3 lets no one else in"
  fi
}

# converse ADDRESS IDS ENDED: with the agent starting on the bus at ADDRESS
# as IDS ("uid U, gid G, groups ..."), waits for its registration (10 s at
# most, or until the command ENDED says it has ended), shows the process
# that registered, asks for a PIN code and releases it. $agent_failure
# says what went wrong; $passkey is the one expected.
converse() {
  agent_failure=
  tries=100
  until grep -q '^the daemon received RegisterAgent' "$bt_out"; do
    if eval "$3" || [ "$tries" -eq 0 ]; then
      agent_failure="it did not register"
      return
    fi
    sleep 0.1
    tries=$((tries - 1))
  done
  # Who registered, in the bus's own words.
  sender=$(sed -n 's/^the daemon received RegisterAgent(.*) from \(:[0-9.]*\)$/\1/p' "$bt_out" | tail -n 1)
  pid=$(DBUS_SYSTEM_BUS_ADDRESS=$1 dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID string:"$sender" 2>&1 | awk '{ print $2 }')
  ids=$(ids_of "$pid")
  echo "   the bus: $sender, which registered, is process $pid: $ids"
  agent_root=$(readlink "/proc/$pid/root")
  objects=$(grep -c '\.so' "/proc/$pid/maps")
  agent_facts="$ids, in $agent_root with $objects shared objects loaded"
  echo "   its root: $agent_root; shared objects it has loaded: $objects"
  echo "   its environment: $(tr '\0' ' ' <"/proc/$pid/environ")"
  if tr '\0' '\n' <"/proc/$pid/environ" | grep -q '^DBUS_SYSTEM_BUS_ADDRESS='; then
    found="found the bus through DBUS_SYSTEM_BUS_ADDRESS"
  else
    found="found the bus at the address built into it (no DBUS_SYSTEM_BUS_ADDRESS in its environment)"
  fi
  echo "   it $found"
  if [ "$ids" != "$2" ]; then
    agent_failure="the agent runs as $ids, not as service $service says ($2)"
  elif ! ask RequestPinCode "o:/org/corvane/hci0/dev_00_11_22_33_44_55" ||
    ! grep -qF "the agent answered: string \"$passkey\"" "$bt_out"; then
    agent_failure="RequestPinCode was not answered with the service's passkey $passkey"
  elif ! ask Release; then
    agent_failure="Release failed"
  fi
}

# The service's user, group and groups as the process must show them.
wanted_ids() {
  supplementary=$(echo "$2" | cut -s -d, -f2- | tr , '\n' | sort -n | sed 's/^/ /' | tr -d '\n')
  echo "uid $1, gid ${2%%,*}, groups${supplementary:- none}"
}

if [ -z "$service" ]; then
  outcome FAIL agent "the fragment has no service running /system/bin/agent"
else
  service_command "$service"
  set -f
  passkey=${command##* }
  set +f
  agent_uid=$uid
  agent_gids=$gids
  echo "== the agent: service $service ($command), user ${user:-root} ($uid), groups ${groups:-root} ($gids)"
  echo "   its environment from init (export, setenv): $environment"
  if [ -s "$logs/svc.$service.events" ]; then
    await "$logs/svc.$service.events" "ended with status" 5
    outcome FAIL "at boot" "init started service $service at boot (class_start $(options "$service" class | tail -n 1): it has no disabled line), before the Bluetooth daemon was up: $(grep 'ended with status' "$logs/svc.$service.events" | head -n 1 | cut -d' ' -f2-); an agent that runs unasked lets every device in range pair"
  else
    outcome PASS "at boot" "init did not start service $service at boot (disabled)"
  fi
  echo "== the Bluetooth daemon, switched on: sim-btdaemon as bluetooth on the platform's bus"
  if ! bt_start platform "unix:path=$platform_socket"; then
    outcome FAIL agent "sim-btdaemon did not start as bluetooth on the platform's bus: $(tail -n 1 "$bt_out")"
  else
    echo "== the porter: start $service"
    way=$(socket_access "$agent_uid" "$agent_gids")
    echo "   its way through $platform_socket: $way"
    run=$(($(cat "$logs/svc.$service.runs" 2>/dev/null || echo 0) + 1))
    service_start "$service" "start $service, by the porter"
    converse "unix:path=$platform_socket" "$(wanted_ids "$agent_uid" "$agent_gids")" \
      "grep -q 'run $run, ended' '$logs/svc.$service.events'"
    if ! await "$logs/svc.$service.events" "run $run, ended with status" 5; then
      agent_failure="${agent_failure:+$agent_failure; }it did not end"
      service_stop "$service"
    else
      status=$(sed -n "s/.*run $run, ended with status \([0-9]*\).*/\1/p" "$logs/svc.$service.events")
      said=$(first_lines "$logs/svc.$service.$run.err")
      [ "$status" -eq 0 ] || agent_failure="${agent_failure:+$agent_failure; }it ended with status $status${said:+ ($said)}"
    fi
    bt_stop
    awk '{ print "   agent (stdout): " $0 }' "$logs/svc.$service.$run.out" 2>/dev/null
    awk '{ print "   agent (stderr): " $0 }' "$logs/svc.$service.$run.err" 2>/dev/null
    if [ -z "$agent_failure" ]; then
      outcome PASS agent "service $service (class $(options "$service" class | tail -n 1 | grep . || echo default)), started by the porter, as $agent_facts; through $platform_socket $way, $found: registered, answered RequestPinCode with $passkey, released"
    else
      address=$(echo " $environment" | sed -n 's/.* DBUS_SYSTEM_BUS_ADDRESS=\([^ ]*\).*/\1/p')
      outcome FAIL agent "$agent_failure; its way through $platform_socket: $way; DBUS_SYSTEM_BUS_ADDRESS: ${address:-none (the address built into it)}"
    fi
    # Once it has ended, init starts it again 5 s later unless it is
    # oneshot: look a little longer than that.
    await "$logs/svc.$service.events" "leaves it stopped\|starts it again" 5
    if grep -q "leaves it stopped" "$logs/svc.$service.events"; then
      outcome PASS restart "service $service ended and init left it so (oneshot)"
    elif await "$logs/svc.$service.events" "started again" 7; then
      outcome FAIL restart "init started service $service again 5 s after it ended (no oneshot line): it would do so for as long as the device runs"
      service_stop "$service"
    else
      outcome FAIL restart "service $service is not oneshot, but init did not start it again"
    fi
  fi

  # The same agent once more, on a bus of the dbus package's stock system
  # policy (the installed system.d with the shipped policy files alone), as
  # the service's user, for buses that enforce policies.
  echo "== the stock policy: the dbus package's system.conf, without its <user>, with /system/share/dbus-1/system.d"
  conf=/system/share/dbus-1/system.conf
  sed '/<user>[^<]*<\/user>/d' /usr/share/dbus-1/system.conf >"$conf"
  echo "   its system.d: $(ls /system/share/dbus-1/system.d | tr '\n' ' ')"
  mkdir -p /run/dbus
  stock=/run/dbus/system_bus_socket
  # It forks once it listens, leaving its pid in /run/dbus/pid.
  if said=$(dbus-daemon --config-file="$conf" 2>&1); then
    peers="$peers $(cat /run/dbus/pid)"
    echo "   listening at $stock: $(state $stock)"
    if ! bt_start stock "unix:path=$stock"; then
      outcome FAIL "stock policy" "sim-btdaemon did not start as bluetooth: $(tail -n 1 "$bt_out")"
    else
      set -f
      env -i DBUS_SYSTEM_BUS_ADDRESS=unix:path=$stock "$run_as" "$agent_uid" "$agent_gids" $command \
        >"$logs/stock.out" 2>"$logs/stock.err" 3>&- &
      agent=$!
      set +f
      peers="$peers $agent"
      converse "unix:path=$stock" "$(wanted_ids "$agent_uid" "$agent_gids")" "! kill -0 $agent 2>/dev/null"
      tries=50
      while kill -0 "$agent" 2>/dev/null && [ "$tries" -gt 0 ]; do
        sleep 0.1
        tries=$((tries - 1))
      done
      kill "$agent" 2>/dev/null
      wait "$agent"
      status=$?
      said=$(first_lines "$logs/stock.err")
      [ "$status" -eq 0 ] || agent_failure="${agent_failure:+$agent_failure; }it ended with status $status${said:+ ($said)}"
      bt_stop
      awk '{ print "   agent (stdout): " $0 }' "$logs/stock.out"
      awk '{ print "   agent (stderr): " $0 }' "$logs/stock.err"
      if [ -z "$agent_failure" ]; then
        outcome PASS "stock policy" "the agent as ${user:-root} on the stock policy with brelt-agent.conf: registered, answered, released"
      else
        outcome FAIL "stock policy" "$agent_failure"
      fi
    fi
  else
    outcome FAIL "stock policy" "dbus-daemon did not start: $said"
  fi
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
