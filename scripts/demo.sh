#!/usr/bin/env bash
# The demonstration: installs what is needed, builds the native
# configuration, then runs each part's demonstration.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

echo "== installing dependencies (log: /tmp/brelt-install-deps.log)"
scripts/install-deps.sh >/tmp/brelt-install-deps.log 2>&1 || {
  cat /tmp/brelt-install-deps.log >&2
  echo "demo.sh: installing dependencies failed" >&2
  exit 1
}
echo "== building the native configuration"
cmake --preset native >/dev/null
cmake --build --preset native

scripts/demo-agent.sh
scripts/demo-sensors.sh
