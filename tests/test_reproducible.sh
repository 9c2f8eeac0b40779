#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Builds of one commit are byte-identical wherever and whenever they are
# made. The commit at HEAD of the source tree is cloned twice, at paths of
# different lengths; each clone is configured with its own build tree (the
# toolchain and build type given, the tests left out), under another umask
# and time zone, a while after the other; the targets of the install
# components are built, both components installed and the packages made.
# Every installed file and every package must be the same in both, byte for
# byte; the ones that are not are named.
#
# Usage: tests/test_reproducible.sh TOOLCHAIN-FILE BUILD-TYPE
# (run by ctest, with BRELT_SOURCE_DIR set). Exit status 77: the source
# tree is no git checkout, so there is no commit to build.
set -euo pipefail
toolchain=$1
build_type=$2
source=${BRELT_SOURCE_DIR:?}

if ! head=$(git -C "$source" rev-parse --verify -q HEAD); then
  echo "test_reproducible.sh: $source is no git checkout: no commit to build"
  exit 77
fi
if [ -n "$(git -C "$source" status --porcelain --untracked-files=no)" ]; then
  echo "test_reproducible.sh: note: builds commit $head; changes not committed are not part of it"
fi

work=$(mktemp -d /tmp/brelt-reproducible.XXXXXX)
# The second build packs on another kind of file system where there is one
# (tmpfs lists a directory newest first, ext4 in the order of a hash).
packs=$(mktemp -d /dev/shm/brelt-reproducible.XXXXXX 2>/dev/null || mktemp -d "$work/packs.XXXXXX")
trap 'rm -rf "$work" "$packs"' EXIT

# build DIR UMASK TZ STAGING: clone, configure, build and install under
# DIR, pack in STAGING; the output goes to DIR/log.
build() {
  local dir=$1 staging=$4
  mkdir -p "$dir"
  (
    umask "$2"
    export TZ=$3
    git clone -q "$source" "$dir/src"
    cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE="$build_type" -DBUILD_TESTING=OFF
    cmake --build "$dir/build" --target agent agent-static sensors_module sensorhost sim-btdaemon sim-sensord
    for component in device tools; do
      cmake --install "$dir/build" --prefix "$dir/out/install/$component" --component "$component"
    done
    cpack --config "$dir/build/CPackConfig.cmake" -B "$staging"
    mkdir "$dir/out/packages"
    mv "$staging"/*.tar.gz "$staging"/*.deb "$dir/out/packages/"
  ) >"$dir/log" 2>&1 || { tail -n 30 "$dir/log"; echo "test_reproducible.sh: the build in $dir failed"; exit 1; }
}

start=$(date +%s)
build "$work/a" 022 UTC "$work/a/staging"
echo "first build: $(($(date +%s) - start)) s"
sleep 1
build "$work/the-second-tree/at/a/longer/path" 002 Pacific/Kiritimati "$packs"
echo "both builds: $(($(date +%s) - start)) s"

a=$work/a/out
b=$work/the-second-tree/at/a/longer/path/out
# The installed files with their kinds and modes; the packages by name.
listing() { (cd "$1" && find install -printf '%y %m %p\n' && find packages -printf '%y %p\n') | sort; }
status=0
if ! diff <(listing "$a") <(listing "$b"); then
  echo "the two builds made different files (above: < first, > second)"
  status=1
fi
compared=0
while read -r file; do
  compared=$((compared + 1))
  if ! cmp -s "$a/$file" "$b/$file"; then
    echo "differs: $file ($(cmp "$a/$file" "$b/$file" 2>&1 | sed -n '1s/.* differ: //p'))"
    status=1
  fi
done < <(cd "$a" && find . -type f -printf '%P\n' | sort)
echo "$compared files compared: $([ $status -eq 0 ] && echo "all the same" || echo "some differ")"
ls -l "$a/packages"
exit $status
