#!/usr/bin/env bash
# Sets up the machine, builds with warnings as errors, and runs the whole
# test suite: a normal build (every test, the Debian package's install test
# and the slow end-to-end tests included), an address/undefined-sanitizer
# build (which leaves out the tests labelled "slow", "slow-standalone" or
# "slow-package" that wait out real cycles), a thread-sanitizer run of the
# concurrency and server tests, a bounded fuzz run, and the packaged agent on
# real systemd hosts booted in containers (label "systemd-host"). Each
# stage's time is printed as it ends.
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

# The root of the systemd hosts (tests/hosts) is made once and cached; a
# fresh machine downloads it beside the build.
mkdir -p build/ci
bash tests/hosts/systemd_host.sh image > build/ci/systemd-host-image.log 2>&1 &

jobs=$(nproc)
bash scripts/build.sh build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON -DQV_BUILD_BENCH=ON
stage_done build

# The sanitizer and fuzz builds start no server, so they compile beside the
# tests from here on (which keeps every core busy, as on a shared CI machine).
# Thread sanitizer: only the executables of the tests that drive shared stores
# from many threads at once (label "concurrency", built through
# qv_concurrency_tests) and the integration tests that hammer the running
# agent. g++ warns that the fences inside Boost.Asio are not modelled
# (-Wtsan); they are not ours, and the warning would stop the -Werror build.
sanitizer_builds() {
  bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON \
    -DQV_SANITIZE=address,undefined || return 1
  if [ ! -f build/tsan/build.ninja ]; then
    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON \
      -DQV_SANITIZE=thread -DQV_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-Wno-tsan || return 1
  fi
  CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 cmake --build build/tsan -j "$jobs" \
    --target qv_concurrency_tests qvwarden qvwarden-ctl qv_integration || return 1
  bash scripts/fuzz.sh --build-only
}
sanitizer_builds > build/ci/sanitizer-builds.log 2>&1 &
builds=$!
trap 'kill "$builds" 2>/dev/null || true' EXIT

# Every ctest runs under qv_reaped: a process a test started and left running
# (a daemonised server, an agent whose test crashed) is named and killed, and
# fails the stage.
reaped=$PWD/build/ci/tests/qv_reaped
(cd build/ci && "$reaped" ctest --output-on-failure -j "$jobs" --timeout 600 -LE 'slow-standalone|slow-package|systemd-host')
stage_done tests

# The Debian packages built, installed into this machine and started through
# their init scripts: on its own among the tests, since it starts and stops
# real services.
(cd build/ci && "$reaped" ctest --output-on-failure --timeout 3600 -L slow-package)
stage_done package

# The slow end-to-end tests that share no fixture mostly wait out real
# cycles, all at once. They never run beside other tests (the agent finds
# services by their processes, and their private nginx and Redis would be
# seen by a test that stopped the shared ones), but beside what starts no
# server: the rest of the builds and the fuzz run.
(cd build/ci && "$reaped" ctest --output-on-failure -j 8 --timeout 1500 -L slow-standalone) > build/ci/standalone.log 2>&1 &
standalone=$!
# The packaged agent on real systemd hosts, a stage of its own, beside them:
# each test boots a container of its own whose processes, services and
# network are its own (its agent sees nothing of this machine's), and it
# starts no server here.
(
  begun=$SECONDS
  status=0
  (cd build/ci && "$reaped" ctest --output-on-failure -j 6 --timeout 1500 -L systemd-host) || status=1
  echo "== stage systemd hosts: $((SECONDS - begun)) s"
  exit $status
) > build/ci/systemd-hosts.log 2>&1 &
systemd_hosts=$!
trap 'kill "$builds" "$standalone" "$systemd_hosts" 2>/dev/null || true' EXIT
beside_status=0
wait "$builds" || beside_status=1
cat build/ci/sanitizer-builds.log
[ "$beside_status" -eq 0 ] || echo "test.sh: a sanitizer or fuzz build failed (above)"
stage_done "sanitizer and fuzz builds (beside the tests)"
# The fuzz targets, a bounded run of 15 seconds each.
if [ "$beside_status" -eq 0 ]; then bash scripts/fuzz.sh 15 || beside_status=1; fi
standalone_status=0
wait "$standalone" || standalone_status=1
systemd_hosts_status=0
wait "$systemd_hosts" || systemd_hosts_status=1
trap - EXIT
cat build/ci/standalone.log build/ci/systemd-hosts.log
stage_done "fuzz run, slow tests and systemd hosts"
# set -e does not stop at a failed test inside an && list: say it outright.
if [ "$standalone_status" -ne 0 ] || [ "$beside_status" -ne 0 ] || [ "$systemd_hosts_status" -ne 0 ]; then
  echo "test.sh: the slow tests, the systemd hosts or the fuzz run failed (above)"
  exit 1
fi

# The sanitizer tests. The thread-sanitizer ones start agents but no server
# the address-sanitizer tests look for, so both run at once. Thread-sanitizer
# reports go to files so that a race inside the agent, which a test may not
# notice, still fails the run.
tsan_reports=$PWD/build/tsan/tsan-reports
rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
tsan_options=halt_on_error=1:second_deadlock_stack=1:log_path=$tsan_reports/race
(
  cd build/tsan
  status=0
  TSAN_OPTIONS=$tsan_options "$reaped" ctest --output-on-failure -j "$jobs" --timeout 900 -L concurrency || status=1
  TSAN_OPTIONS=$tsan_options "$reaped" ctest --output-on-failure -j "$jobs" --timeout 900 -L integration \
    -R '^(AgentBudgets|AgentServer|SignedAccess)' || status=1
  exit $status
) > build/tsan/tests.log 2>&1 &
tsan=$!
trap 'kill "$tsan" 2>/dev/null || true' EXIT
asan_status=0
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   "$reaped" ctest --output-on-failure -j "$jobs" --timeout 900 -LE slow) || asan_status=1
tsan_status=0
wait "$tsan" || tsan_status=1
trap - EXIT
cat build/tsan/tests.log
if compgen -G "$tsan_reports/race*" >/dev/null; then
  cat "$tsan_reports"/race*
  tsan_status=1
fi
stage_done "sanitizer tests"
if [ "$asan_status" -ne 0 ] || [ "$tsan_status" -ne 0 ]; then
  echo "test.sh: the sanitizer tests failed (above)"
  exit 1
fi
