#!/usr/bin/env bash
# reaped_test.sh QV_REAPED: qv_reaped passes a clean run's status through, and
# names, kills and fails a run that left a daemonised process behind.
set -uo pipefail
reaped=${1:?usage: reaped_test.sh QV_REAPED}
fail() { echo "FAIL: $*"; exit 1; }
# Whatever happens, the daemon below does not outlive the test.
trap 'pkill -KILL -f "^/bin/sleep 271$" || true' EXIT

"$reaped" -- /bin/sh -c 'exit 3'
[ $? -eq 3 ] || fail "a clean run's status is passed through"

out=$("$reaped" -- /bin/sh -c 'setsid /bin/sleep 271 </dev/null >/dev/null 2>&1 & exit 0' 2>&1)
status=$?
[ $status -eq 1 ] || fail "a leftover fails the run (status $status): $out"
[[ $out == *"pid "*": /bin/sleep 271"* ]] || fail "the leftover is named: $out"
for _ in $(seq 1 50); do
  pgrep -f '^/bin/sleep 271$' >/dev/null || { echo "ok"; exit 0; }
  sleep 0.1
done
fail "the leftover was killed"
