#!/usr/bin/env bash
# Sets up the machine, builds with warnings as errors, and runs the whole
# test suite twice: a normal build and an address/undefined-sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
bash scripts/build.sh build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON -DQV_BUILD_BENCH=ON
(cd build/ci && ctest --output-on-failure -j "$jobs" --timeout 600)

bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON \
  -DQV_SANITIZE=address,undefined
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j "$jobs" --timeout 900)
