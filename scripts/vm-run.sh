#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Runs one armhf program as a test inside the test VM: qemu-system-arm boots
# Debian's 32-bit ARM kernel (the kit of scripts/vm-kit.sh) with the base
# initramfs and a per-run archive holding the program, the other programs
# and the module of its build tree (at the same absolute paths) and the
# libraries they need. The program runs natively in the guest (no qemu-arm
# prefix for the children it starts) with BRELT_SOURCE_DIR and
# BRELT_BUILD_DIR as ctest gives them. Its output comes back over the
# console between marker lines; this script prints it and exits with the
# program's status. A guest that has not finished after SECONDS (default
# 300) is killed and the run fails with what it printed; the emulator also
# dies with this script, whatever ends it. The build's board values
# (board.env) come along for the scripts. Each --root DIR adds DIR's files
# at their paths below DIR (DIR/system/bin/agent at /system/bin/agent), with
# the libraries they need: an install tree, say.
#
# Usage: scripts/vm-run.sh [--timeout SECONDS] [--root DIR]... PROGRAM [ARGS...]
# BRELT_VM_SMP sets the guest's processors (default 2).
set -uo pipefail
. "$(dirname "$0")/vm-libs.sh"

bound=300
trees=()
while [ $# -gt 1 ]; do
  case $1 in
    --timeout) bound=$2 ;;
    --root) trees+=("$(readlink -f "$2")") ;;
    *) break ;;
  esac
  shift 2
done
if [ $# -lt 1 ]; then
  echo "usage: vm-run.sh [--timeout SECONDS] [--root DIR]... PROGRAM [ARGS...]" >&2
  exit 2
fi
program=$(readlink -f "$1")
shift
# Libraries built beside the program (the benchmark's allocation counter).
vm_lib_dirs+=("$(dirname "$program")")
if [ ! -f "$vm_kit/base.cpio.gz" ]; then
  echo "vm-run.sh: no VM kit in $vm_kit; run scripts/install-deps.sh (as root)" >&2
  exit 1
fi
build=${BRELT_BUILD_DIR:-$(dirname "$program")}

work=$(vm_work_dir vm-run) || exit 1
emulator=
cleanup() {
  [ -z "$emulator" ] || kill -KILL "$emulator" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# The program and every program and library of its build tree that a test
# may start or load (other test programs and the benchmarks are not needed).
files=("$program")
while IFS= read -r -d '' f; do
  [ "$f" = "$program" ] || ! readelf -h "$f" >/dev/null 2>&1 || files+=("$f")
done < <(find "$build" \( -name CMakeFiles -o -name bench -o -name 'test_*' \) -prune -o \
  -type f \( -perm -u+x -o -name '*.so' \) -print0)

root=$work/root
for f in "${files[@]}"; do
  mkdir -p "$root$(dirname "$f")"
  arm-linux-gnueabihf-objcopy --strip-debug "$f" "$root$f" 2>/dev/null || cp "$f" "$root$f"
done
if [ -f "$build/board.env" ]; then
  mkdir -p "$root$build"
  cp "$build/board.env" "$root$build/"
fi
for tree in "${trees[@]}"; do
  while IFS= read -r -d '' f; do
    dest=$root${f#"$tree"}
    mkdir -p "$(dirname "$dest")"
    if readelf -h "$f" >/dev/null 2>&1; then
      files+=("$f")
      arm-linux-gnueabihf-objcopy --strip-debug "$f" "$dest" 2>/dev/null || cp "$f" "$dest"
    else
      cp -P "$f" "$dest"
    fi
  done < <(find "$tree" \( -type f -o -type l \) -print0)
done
libs=$(vm_needed_libs "${files[@]}") || exit 1
for lib in $libs; do
  grep -qxF "$(basename "$lib")" "$vm_kit/base-libs" && continue
  dest=$root$(vm_guest_path "$lib")
  mkdir -p "$(dirname "$dest")"
  cp -L "$lib" "$dest"
done

case "$PWD" in
  "$build"|"$build"/*) dir=$PWD ;;
  *) dir=/tmp ;;
esac
mkdir -p "$root/brelt" "$root$dir"
{
  echo "export PATH=/usr/sbin:/usr/bin HOME=/root BRELT_EMULATOR="
  for var in BRELT_SOURCE_DIR BRELT_BUILD_DIR $(compgen -e | grep '^GTEST_'); do
    [ -z "${!var+set}" ] || echo "export $var=$(printf %q "${!var}")"
  done
  echo "cd $(printf %q "$dir")"
  printf 'exec'
  printf ' %q' "$program" "$@"
  echo
} >"$root/brelt/run"
(cd "$root" && find . | cpio --quiet -o -H newc -R 0:0) >"$work/run.cpio"
cat "$vm_kit/base.cpio.gz" "$work/run.cpio" >"$work/initrd"
rm -rf "$root" "$work/run.cpio"

# setpriv makes the kernel kill timeout when this script dies, and the
# emulator when timeout dies. Expedited RCU grace periods: closing an input
# device waits for one, and a normal one takes tens of milliseconds here.
started=$(date +%s.%N)
setpriv --pdeathsig KILL timeout -k 5 "$bound" setpriv --pdeathsig KILL \
  qemu-system-arm -M virt -cpu cortex-a15 -smp "${BRELT_VM_SMP:-2}" -m 1024 \
  -display none -monitor none -nic none -no-reboot -serial "file:$work/console" \
  -kernel "$vm_kit/vmlinuz" -initrd "$work/initrd" \
  -append "console=ttyAMA0 quiet loglevel=1 panic=-1 rcupdate.rcu_expedited=1" >"$work/qemu.log" 2>&1 &
emulator=$!
wait "$emulator"
qemu_status=$?
emulator=
elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')

tr -d '\r' <"$work/console" >"$work/out"
begin=$(grep -n '^@@brelt-vm begin ' "$work/out" | head -n 1)
end=$(grep -n '@@brelt-vm end ' "$work/out" | tail -n 1)
if [ -z "$begin" ] || [ -z "$end" ]; then
  cat "$work/out" "$work/qemu.log"
  if [ "$qemu_status" -eq 124 ]; then
    echo "vm-run.sh: the guest did not finish within $bound s; killed (above: all it printed)"
  else
    echo "vm-run.sh: the guest ended (emulator status $qemu_status) without the program's status"
  fi
  exit 1
fi
first=${begin%%:*}
last=${end%%:*}
# The line before the end marker is the one init's echo closed.
sed -n "$((first + 1)),$((last - 1))p" "$work/out" | sed '$ { /^$/d }'
read -r _ _ boot <<<"${begin#*:}"
read -r _ _ status done <<<"$(sed -n "${last}p" "$work/out" | sed 's/.*\(@@brelt-vm end \)/\1/')"
printf 'vm-run.sh: %s exited %s; boot %.1f s, program %.1f s (guest clock), %.1f s in all\n' \
  "$(basename "$program")" "$status" "$boot" "$(awk -v a="$boot" -v b="$done" 'BEGIN { print b - a }')" "$elapsed"
exit "$status"
