#!/usr/bin/busybox sh
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# /init of the test VM (the base initramfs of scripts/vm-kit.sh). Gives the
# program what the host's sandbox gives a test: read-only /usr and /etc, its
# own /dev/input (the kernel's, with the virt machine's "gpio-keys" device
# and whatever uinput creates), a tmpfs over /sys/devices/platform for the
# chip's files, an empty /data and /tmp (the root is the initramfs, in
# memory). It runs /brelt/run
# from the per-run archive between two marker lines that carry the guest's
# uptime, then powers the guest off.
/usr/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/shm
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /sys/devices/platform
# Read-only, as in the sandbox: a test may count on a file there it cannot
# write.
for dir in /usr /etc; do
  mount --bind "$dir" "$dir"
  mount -o remount,ro,bind "$dir"
done
# Kernel messages (a new input device, say) would mix with the output.
echo 1 >/proc/sys/kernel/printk
insmod /usr/lib/modules/evdev.ko
insmod /usr/lib/modules/uinput.ko

echo "@@brelt-vm begin $(cut -d' ' -f1 /proc/uptime)"
sh /brelt/run </dev/null
status=$?
echo
echo "@@brelt-vm end $status $(cut -d' ' -f1 /proc/uptime)"
poweroff -f
