#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures (once) and builds into DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
# Hash sources by their path below the checkout, and leave the build folder
# out of the hash (it is only in the debug information), so a fresh clone in
# another folder reuses the compiler cache of earlier builds.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
dir=$1
shift
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@"
fi
cmake --build "$dir" -j "$(nproc)"
