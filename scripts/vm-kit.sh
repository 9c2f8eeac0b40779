#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Fetches and prepares the test VM's kit under build/vm-kit: Debian's current
# 32-bit ARM (armmp) kernel with its evdev and uinput modules, a static
# busybox, the armhf dbus-daemon and the libraries it needs, and a base
# initramfs (base.cpio.gz) holding all of that, the armhf C and C++ runtime
# and the /etc files a bus needs. The packages are downloaded with apt-get
# (nothing is installed); the kit is made again only when the archive's
# versions of them change, and a kit it cannot renew (offline) is kept, with
# a note. Called by install-deps.sh, as root.
set -euo pipefail
. "$(dirname "$0")/vm-libs.sh"

# keep_kit REASON: with a kit already made, goes on with it (exit 0).
keep_kit() {
  [ -f "$vm_kit/base.cpio.gz" ] || return 0
  echo "vm-kit.sh: $1; keeping the kit in $vm_kit (kernel $(ls "$vm_kit/root/lib/modules" 2>/dev/null))" >&2
  exit 0
}

# The kernel's ABI number changes with security updates: take the one the
# metapackage currently depends on.
kernel=$(apt-cache depends linux-image-armmp:armhf |
  sed -n 's/^ *Depends: \(linux-image-[0-9][^ :]*-armmp\)\(:armhf\)\{0,1\}$/\1/p' | head -n 1)
if [ -z "$kernel" ]; then
  keep_kit "no armmp kernel in the package lists"
  echo "vm-kit.sh: no armmp kernel in the archive (apt-get update, armhf added?)" >&2
  exit 1
fi
packages=("$kernel" busybox-static dbus-daemon dbus-bin libdbus-1-3 libexpat1 libapparmor1 libaudit1
  libcap-ng0 libselinux1 libsystemd0 libpcre2-8-0 libcap2 libgcrypt20 libgpg-error0 liblz4-1 liblzma5
  libzstd1)
packages=("${packages[@]/%/:armhf}")
# The bus's stock system policy (system.conf), in a package of every
# architecture.
packages+=(dbus-system-bus-common)

# The cache key: the versions apt would fetch now, and this script itself.
key=$( (
  apt-cache policy "${packages[@]}" | sed -n 's/^\([^ ].*\):$/\1/p; s/^ *Candidate: //p'
  sha256sum "$0" "$vm_top/scripts/vm-libs.sh" "$vm_top/scripts/vm-init.sh" | cut -d" " -f1
) | sha256sum | cut -d' ' -f1)
if [ -f "$vm_kit/key" ] && [ "$(cat "$vm_kit/key")" = "$key" ] && [ -f "$vm_kit/base.cpio.gz" ]; then
  exit 0
fi

# Fetched beside the kit first: a kit that cannot be renewed (no network)
# is kept as it is.
mkdir -p "$(dirname "$vm_kit")"
fetched=$(mktemp -d "$vm_kit.debs.XXXXXX")
trap 'rm -rf "$fetched"' EXIT
if ! failure=$(cd "$fetched" && apt-get -qq -o APT::Sandbox::User=root download "${packages[@]}" 2>&1); then
  failure=$(grep -m 1 '^E: ' <<<"$failure" || tail -n 1 <<<"$failure")
  keep_kit "cannot fetch the packages of the kit for $kernel ($failure)"
  echo "vm-kit.sh: cannot fetch the packages of the kit for $kernel ($failure)" >&2
  exit 1
fi
rm -rf "$vm_kit"
mkdir -p "$vm_kit/root"
mv "$fetched" "$vm_kit/debs"
for deb in "$vm_kit"/debs/*.deb; do
  dpkg-deb -x "$deb" "$vm_kit/root"
done

release=$(basename "$(ls -d "$vm_kit"/root/lib/modules/*/)")
cp "$vm_kit/root/boot/vmlinuz-$release" "$vm_kit/vmlinuz"

# The base initramfs.
base=$vm_kit/base
mkdir -p "$base"/{usr/bin,usr/sbin,usr/lib/modules,etc,proc,sys,dev,tmp,data,root,run}
ln -s usr/bin "$base/bin"
ln -s usr/sbin "$base/sbin"
ln -s usr/lib "$base/lib"
cp "$vm_kit/root/bin/busybox" "$base/usr/bin/busybox"
for module in input/evdev.ko input/misc/uinput.ko; do
  found=$(ls "$vm_kit/root/lib/modules/$release/kernel/drivers/$module"* | head -n 1)
  case "$found" in
    *.xz) xz -dc "$found" >"$base/usr/lib/modules/$(basename "$module")" ;;
    *) cp "$found" "$base/usr/lib/modules/" ;;
  esac
done
cp "$vm_kit/root/usr/bin/dbus-daemon" "$base/usr/bin/"
cp "$vm_kit/root/usr/bin/dbus-send" "$base/usr/bin/"
mkdir -p "$base/usr/share/dbus-1"
cp "$vm_kit/root/usr/share/dbus-1/system.conf" "$base/usr/share/dbus-1/"

# The C and C++ runtime every test program needs, the bus's libraries and
# the loader at the path the programs name.
runtime=(/usr/lib/arm-linux-gnueabihf/libstdc++.so.6 /usr/lib/arm-linux-gnueabihf/libgcc_s.so.1
  /usr/lib/arm-linux-gnueabihf/libdbus-1.so.3 /usr/lib/arm-linux-gnueabihf/android/liblog.so.0)
: >"$vm_kit/base-libs"
for lib in "${runtime[@]}" $(vm_needed_libs "${runtime[@]}" "$base/usr/bin/dbus-daemon" "$base/usr/bin/dbus-send"); do
  dest=$base$(vm_guest_path "$lib")
  if [ ! -e "$dest" ]; then
    mkdir -p "$(dirname "$dest")"
    cp -L "$lib" "$dest"
    basename "$lib" >>"$vm_kit/base-libs"
  fi
done
ln -s arm-linux-gnueabihf/ld-linux-armhf.so.3 "$base/usr/lib/ld-linux-armhf.so.3"

# A bus's clients need root in passwd and group, and a machine id; the
# device's users system and bluetooth, and nobody, are the users the tests
# run the agent as (a bus resolves those its policy names when it starts).
# Android's group input (1004) owns the input devices' nodes in the
# device-like boot (scripts/vm-device-init.sh).
printf '%s\n' root:x:0:0:root:/root:/bin/sh system:x:1000:1000::/:/bin/false \
  bluetooth:x:1002:1002::/:/bin/false nobody:x:65534:65534:nobody:/nonexistent:/bin/false >"$base/etc/passwd"
printf '%s\n' root:x:0: system:x:1000: bluetooth:x:1002: input:x:1004: nogroup:x:65534: >"$base/etc/group"
echo "6272656c7420766d2074657374206b69" >"$base/etc/machine-id"
cp "$vm_top/scripts/vm-init.sh" "$base/init"
chmod 0755 "$base/init"

(cd "$base" && find . | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0 | gzip -1) >"$vm_kit/base.cpio.gz"
# The per-run archive follows this one; the kernel finds an uncompressed
# archive only at an offset that is a multiple of 4, and skips zeros.
truncate -s %512 "$vm_kit/base.cpio.gz"
rm -rf "$vm_kit/debs"
echo "$key" >"$vm_kit/key"
echo "vm-kit.sh: kit for $kernel ready in $vm_kit"
