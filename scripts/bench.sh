#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Builds the release configuration (optimised, no sanitizers) and runs every
# benchmark once inside the sandbox: the sensors module and the agent, each
# against its baseline in the same run. Prints one Markdown table of figures,
# baselines and ratios (BENCHMARKS.md keeps a recent one). Takes about a
# minute after the build. Name an area (sensors or agent) to run only that.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build="$top/build/release"
log=$(mktemp)
trap 'rm -f "$log"' EXIT

scripts/install-deps.sh --no-vm-kit
if ! { cmake --preset release && cmake --build --preset release; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "bench.sh: the release build failed" >&2
  exit 1
fi
# The module logs its pipe set-up on stderr; show it only if the run fails.
if ! BRELT_BUILD_DIR="$build" scripts/sandbox.sh "$build/bench/brelt-bench" "$@" 2>"$log"; then
  cat "$log" >&2
  exit 1
fi
echo
echo "Command: scripts/bench.sh${*:+ $*} (release build of $(git rev-parse --short HEAD 2>/dev/null || echo 'an unknown commit'))"
