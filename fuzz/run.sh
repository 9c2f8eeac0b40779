#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Runs one fuzz target for a bounded time, inside the sandbox
# (scripts/sandbox.sh): new inputs go to a working corpus, the seeds in
# fuzz/corpus/<name>/ are read first, and an input that fails is written to
# the artifact directory.
# usage: run.sh FUZZER NAME SECONDS ARTIFACT_DIR [WORK_CORPUS_DIR [LIBFUZZER_FLAG...]]
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: run.sh FUZZER NAME SECONDS ARTIFACT_DIR [WORK_CORPUS_DIR [LIBFUZZER_FLAG...]]" >&2; exit 2; }
fuzzer=$1 name=$2 seconds=$3 artifacts=$4
here=$(cd "$(dirname "$0")" && pwd)
work=${5:-$(mktemp -d)}
shift $(($# < 5 ? $# : 5))
mkdir -p "$work" "$artifacts"

# -close_fd_mask=3: the code's own output (liblog prints to stderr, the
# agent to both) would drown libFuzzer's; its own reports and failed checks
# still come through.
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3
      -print_final_stats=1 -artifact_prefix="$artifacts/")
[ -f "$here/$name.dict" ] && args+=(-dict="$here/$name.dict")
exec "$fuzzer" "${args[@]}" "$@" "$work" "$here/corpus/$name"
