#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Builds the fuzz configuration and runs fuzz targets for as long as asked,
# all at once, one process each, each in its own sandbox.
# usage: scripts/fuzz.sh [-r RUNS] [SECONDS [TARGET...]]
#   (default: 600 s, every target; with -r a target also stops after RUNS
#   executions)
# Each target keeps its corpus across runs in build/fuzz/fuzz/work/<target>/
# and writes a failing input to build/fuzz/fuzz/artifacts/<target>/; its log
# is build/fuzz/fuzz/logs/<target>.log. The last lines give each target's
# executions and coverage.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
extra=()
if [ "${1:-}" = -r ]; then
  extra=(-runs="$2")
  shift 2
fi
seconds=${1:-600}
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
out=$top/build/fuzz/fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$out"/fuzz_*; do
    [ -x "$f" ] && targets+=("${f##*/fuzz_}")
  done
fi

mkdir -p "$out/logs"
pids=()
for t in "${targets[@]}"; do
  [ -x "$out/fuzz_$t" ] || { echo "fuzz.sh: no fuzz target $t" >&2; exit 2; }
  BRELT_BUILD_DIR=$top/build/fuzz "$top/scripts/sandbox.sh" "$top/fuzz/run.sh" "$out/fuzz_$t" "$t" \
    "$seconds" "$out/artifacts/$t" "$out/work/$t" "${extra[@]}" >"$out/logs/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  stats=$(grep -E '^#[0-9]+' "$out/logs/$t.log" | tail -1 | grep -oE '#[0-9]+|cov: [0-9]+|ft: [0-9]+' | tr '\n' ' ')
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$t.log")
  echo "$t: $result, executions ${execs:-?}, last status ${stats:-none} (log: $out/logs/$t.log)"
done
exit $status
