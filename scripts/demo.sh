#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# The demonstration: installs only what it needs, builds only the programs
# it runs (preset demo, tree build/demo, no tests), then runs each part's
# demonstration.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh --demo || exit 1
echo "== building the demonstration's programs"
cmake --preset demo >/dev/null
cmake --build --preset demo

export BRELT_BUILD_DIR=$top/build/demo
scripts/demo-agent.sh
scripts/demo-sensors.sh
