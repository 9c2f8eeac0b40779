#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Installs what is needed, then builds and runs every test in each build
# configuration: native, native under ASan+UBSan, native under
# ThreadSanitizer, the fuzz targets (clang, libFuzzer, each for a short
# bounded time), 32-bit ARM under qemu-arm, the same ARM build's tests
# on a real ARM kernel in qemu-system-arm (armhf-vm, which reuses the armhf
# build tree), and an ARM build for another board's values, booted
# device-like in the VM (armhf-board). Name configurations as arguments to
# run only those.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native asan tsan fuzz armhf armhf-vm armhf-board)

# Only the VM tests need the VM's kit.
kit=--no-vm-kit
for preset in "${presets[@]}"; do
  case $preset in armhf-vm | armhf-board) kit= ;; esac
done
scripts/install-deps.sh $kit || exit 1

passed=0 failed=0 broken=()
for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset"; then
    broken+=("$preset (build)")
    failed=$((failed + 1))
    continue
  fi
  log=$(mktemp)
  ctest --preset "$preset" 2>&1 | tee "$log"
  read -r p f < <(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\2 \1/p' "$log" | awk '{print $1-$2, $2}')
  rm -f "$log"
  if [ -z "${p:-}" ]; then
    broken+=("$preset (ctest)")
    failed=$((failed + 1))
    continue
  fi
  passed=$((passed + p))
  failed=$((failed + f))
  [ "$f" -eq 0 ] || broken+=("$preset")
done

[ ${#broken[@]} -eq 0 ] || echo "failing configurations: ${broken[*]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
