#!/usr/bin/env bash
# The demonstration: installs what is needed (not the test VM's kit, which
# it does not use), builds the native configuration, then runs each part's
# demonstration.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh --no-vm-kit || exit 1
echo "== building the native configuration"
cmake --preset native >/dev/null
cmake --build --preset native

scripts/demo-agent.sh
scripts/demo-sensors.sh
