#!/usr/bin/env bash
# Sets up the machine, builds with warnings as errors, and runs the whole
# test suite: a normal build (every test, the Debian package's install test
# and the slow end-to-end tests included), an address/undefined-sanitizer
# build (which leaves out the tests labelled "slow", "slow-standalone" or
# "slow-package" that wait out real cycles), a thread-sanitizer run of the
# concurrency and server tests, and a bounded fuzz run. Each stage's time is
# printed as it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
stage_started=$SECONDS
# stage_done NAME: prints how long the stage that just ended took.
stage_done() {
  echo "== stage $1: $((SECONDS - stage_started)) s (total $((SECONDS - started)) s)"
  stage_started=$SECONDS
}

# A clone must stand alone: nothing tracked may read outside the checkout.
bash scripts/check_self_contained.sh

bash scripts/setup.sh
stage_done setup

jobs=$(nproc)
bash scripts/build.sh build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON -DQV_BUILD_BENCH=ON
stage_done build
# Every ctest runs under qv_reaped: a process a test started and left running
# (a daemonised server, an agent whose test crashed) is named and killed, and
# fails the stage.
reaped=$PWD/build/ci/tests/qv_reaped
(cd build/ci && "$reaped" ctest --output-on-failure -j "$jobs" --timeout 600 -LE 'slow-standalone|slow-package')
stage_done tests

# The Debian packages built, installed into this machine and started through
# their init scripts: on its own, since it starts and stops real services.
(cd build/ci && "$reaped" ctest --output-on-failure --timeout 3600 -L slow-package)
stage_done package

# The slow end-to-end tests that share no fixture mostly wait out real cycles.
# They never run beside other tests (the agent finds services by their
# processes, and their private nginx and Redis would be seen by a test that
# stopped the shared ones), but beside what starts no server: the sanitizer
# and fuzz builds, and the fuzz run, which also keeps every core busy the way
# a shared CI machine does.
(cd build/ci && "$reaped" ctest --output-on-failure -j 3 --timeout 600 -L slow-standalone) > build/ci/standalone.log 2>&1 &
standalone=$!
trap 'kill "$standalone" 2>/dev/null || true' EXIT
beside_status=0
bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON \
  -DQV_SANITIZE=address,undefined || beside_status=1
# Thread sanitizer: the tests that drive shared stores from many threads at
# once (label "concurrency", built through qv_concurrency_tests, which holds
# every executable with such a test) and the integration tests that hammer the running
# agent, so only their executables are built. g++ warns that the fences inside
# Boost.Asio are not modelled (-Wtsan); they are not ours, and the warning
# would stop the -Werror build.
if [ ! -f build/tsan/build.ninja ]; then
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON \
    -DQV_SANITIZE=thread -DQV_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-Wno-tsan
fi
CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 cmake --build build/tsan -j "$jobs" \
  --target qv_concurrency_tests qvwarden qvwarden-ctl qv_integration || beside_status=1
# The fuzz targets, a bounded run of 15 seconds each.
bash scripts/fuzz.sh 15 || beside_status=1
standalone_status=0
wait "$standalone" || standalone_status=1
trap - EXIT
cat build/ci/standalone.log
stage_done "slow tests beside the sanitizer builds and the fuzz run"
[ "$standalone_status" -eq 0 ] && [ "$beside_status" -eq 0 ]

(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   "$reaped" ctest --output-on-failure -j "$jobs" --timeout 900 -LE slow)
stage_done "address sanitizer tests"

# Thread-sanitizer reports go to files so that a race inside the agent, which
# a test may not notice, still fails the run.
tsan_reports=$PWD/build/tsan/tsan-reports
rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
tsan_options=halt_on_error=1:second_deadlock_stack=1:log_path=$tsan_reports/race
tsan_status=0
(cd build/tsan && TSAN_OPTIONS=$tsan_options \
   "$reaped" ctest --output-on-failure -j "$jobs" --timeout 900 -L concurrency) || tsan_status=1
(cd build/tsan && TSAN_OPTIONS=$tsan_options \
   "$reaped" ctest --output-on-failure -j "$jobs" --timeout 900 -L integration \
     -R '^(AgentBudgets|AgentServer|SignedAccess)') || tsan_status=1
if compgen -G "$tsan_reports/race*" >/dev/null; then
  cat "$tsan_reports"/race*
  tsan_status=1
fi
stage_done "thread sanitizer tests"
[ "$tsan_status" -eq 0 ]
