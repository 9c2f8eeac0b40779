#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Builds the named configurations (native, armhf; both when none is named)
# and packages each one's device component with cpack: an archive that
# unpacks at the device's root (system/bin/agent, system/lib/hw/...) and a
# Debian package. The packages land in build/packages/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh --no-vm-kit || exit 1

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native armhf)
mkdir -p build/packages
for preset in "${presets[@]}"; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  cpack --config "build/$preset/CPackConfig.cmake" -B build/packages
done
rm -rf build/packages/_CPack_Packages
ls -l build/packages
