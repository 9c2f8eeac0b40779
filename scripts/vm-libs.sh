# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Sourced by vm-kit.sh and vm-run.sh: where the test VM's kit lives and how
# the armhf libraries a program needs are found.
vm_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
vm_kit=$vm_top/build/vm-kit

# Where an armhf library is looked for: the host's multiarch packages (the
# ones the build links against), then those the kit downloaded.
vm_lib_dirs=(
  /usr/lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf/android
  "$vm_kit/root/usr/lib/arm-linux-gnueabihf" "$vm_kit/root/lib/arm-linux-gnueabihf"
)

# vm_needed_libs FILE...: the path of every library the files need, directly
# or through another library, one a line (files that are no ELF objects,
# scripts, need none). Fails on one it cannot find.
vm_needed_libs() {
  local -A seen=()
  local queue=("$@") file lib dir found
  while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    readelf -h "$file" >/dev/null 2>&1 || continue
    for lib in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      [ -z "${seen[$lib]:-}" ] || continue
      found=
      for dir in "${vm_lib_dirs[@]}"; do
        if [ -e "$dir/$lib" ]; then
          found=$dir/$lib
          break
        fi
      done
      if [ -z "$found" ]; then
        echo "no armhf $lib (needed by $file)" >&2
        return 1
      fi
      seen[$lib]=$found
      echo "$found"
      queue+=("$found")
    done
  done
}

# vm_guest_path PATH: where a library found by vm_needed_libs goes in the
# guest, whose /lib is a link to /usr/lib.
vm_guest_path() {
  local p=${1#"$vm_kit/root"}
  case "$p" in
    /lib/*) p=/usr$p ;;
  esac
  echo "$p"
}

# vm_work_dir NAME: makes build/NAME.XXXXXX for this run's files, marked with
# the script's pid, and prints its path. A run that was killed outright
# (SIGKILL, which no trap sees) leaves its directory for the next run of the
# same name to remove.
vm_work_dir() {
  local stale owner work
  for stale in "$vm_top"/build/"$1".*; do
    [ -d "$stale" ] || continue
    owner=$(cat "$stale/pid" 2>/dev/null)
    [ -z "$owner" ] || kill -0 "$owner" 2>/dev/null || rm -rf "$stale"
  done
  work=$(mktemp -d "$vm_top/build/$1.XXXXXX") || return 1
  echo $$ >"$work/pid"
  echo "$work"
}
