#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# The board's values in what this build ships, seen as a porter sees them
# (strings): the module, under its board's file name, sensorhost and the
# init fragment carry the values the build was configured with, and none of
# the defaults that the configuration changed.
#
# Usage: tests/test_board_values.sh BUILD DEFAULT-CHIP-DIR DEFAULT-INPUT-NAME DEFAULT-PIPE-DIR DEFAULT-BOARD
set -uo pipefail
build=$1
defaults=("$2" "$3" "$4" "sensors.$5.so")
. "$build/board.env"
values=("$BRELT_CHIP_SYSFS_DIR" "$BRELT_PROXIMITY_INPUT_NAME" "$BRELT_SENSORS_PIPE_DIR" "sensors.$BRELT_BOARD.so")
names=("the chip's directory" "the input device's name" "the pipes' directory" "the module's file name")
module=$build/sensors/sensors.$BRELT_BOARD.so
sensorhost=$build/tools/sensorhost/sensorhost
fragment=$build/init.brelt.rc

failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}
found=$(mktemp)
trap 'rm -f "$found"' EXIT

# holds I TEXT: whether the strings found hold TEXT, value I's form: the
# input device's name as a whole string (other strings, such as log lines,
# hold the word), the others anywhere in one.
holds() {
  if [ "$1" -eq 1 ]; then
    grep -qxF -- "$2" "$found"
  else
    grep -qF -- "$2" "$found"
  fi
}

# expect FILE I...: FILE uses values I...; the other defaults must not be
# in it either.
expect() {
  local file=$1 i
  shift
  strings -a "$file" >"$found"
  for i in "$@"; do
    holds "$i" "${values[$i]}" || fail "$file does not hold ${names[$i]}, ${values[$i]}"
  done
  for i in 0 1 2 3; do
    # sensorhost names the proximity sensor's type on its command line.
    [ "$file" != "$sensorhost" ] || [ "$i" -ne 1 ] || continue
    if [ "${values[$i]}" != "${defaults[$i]}" ] && holds "$i" "${defaults[$i]}"; then
      fail "$file holds the default of ${names[$i]}, ${defaults[$i]}, built for ${values[$i]}"
    fi
  done
}

for file in "$module" "$sensorhost" "$fragment"; do
  [ -f "$file" ] || fail "no $file (the module is named after the board: sensors.$BRELT_BOARD.so)"
done
if [ "$failed" -eq 0 ]; then
  expect "$module" 0 1 2
  expect "$sensorhost" 0 1 2 3
  expect "$fragment" 0 2 3
fi
[ "$failed" -ne 0 ] || echo "passed: the board's values (${values[*]}) in $module, $sensorhost and $fragment"
exit "$failed"
