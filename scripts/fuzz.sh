#!/usr/bin/env bash
# fuzz.sh [--build-only] [SECONDS]: builds the libFuzzer targets (clang 16, their own build
# directory, compiler cache on) and runs each for SECONDS (default 20) from its
# committed corpus, as many at once as there are cores. Any crash, leak,
# time-out or out-of-memory fails the run; the offending input is left in
# build/fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [ "${1:-}" = --build-only ]; then build_only=1; shift; fi
seconds=${1:-20}
dir=${QV_FUZZ_BUILD_DIR:-build/fuzz}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_BUILD_FUZZ=ON -DQV_BUILD_TESTS=OFF
fi
targets=()
for source in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
if [ "$build_only" = 1 ]; then exit 0; fi

# The targets' scratch directories go to a folder of this run's, removed at
# its end, not to /tmp itself.
scratch=$(mktemp -d /tmp/qv-fuzz-run.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# run_target TARGET: one bounded run; "passed" or "failed" in its result file.
run_target() {
  local target=$1 work=$dir/findings/$1 flags=()
  rm -rf "$work" && mkdir -p "$work/corpus"
  case $target in
    # The server frees on its own threads, so nearly every input would look
    # like a leak to the per-input check and be re-run under it (a fifth of
    # the speed). Leaks are still found: the sanitizer's check at exit fails
    # the run on anything the whole run left unreachable.
    http_request_fuzz) flags=(-dict=fuzz/http.dict -detect_leaks=0) ;;
    key_store_fuzz | broker_protocol_fuzz | caps_policy_fuzz | config_fuzz | db_credential_fuzz | job_store_fuzz | notifier_policy_fuzz | peer_watchdog_fuzz | update_receipt_fuzz | mcp_request_fuzz | dependency_query_fuzz | json_limits_fuzz) flags=(-dict=fuzz/json.dict) ;;
  esac
  # New inputs go to a scratch corpus; the committed seeds are only read.
  if "$dir/fuzz/$target" "${flags[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 \
       -timeout=10 -max_len=8192 -print_final_stats=1 -artifact_prefix="$work/" \
       "$work/corpus" "fuzz/corpus/$target" > "$work/log.txt" 2>&1; then
    echo passed >"$work/result"
  else
    echo failed >"$work/result"
  fi
}

# Each target is one single-threaded process: as many run at once as there
# are cores.
parallel=$(nproc)
running=0
for target in "${targets[@]}"; do
  run_target "$target" &
  running=$((running + 1))
  if ((running >= parallel)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
passed=0
failed=0
for target in "${targets[@]}"; do
  work=$dir/findings/$target
  echo "== $target (${seconds}s)"
  if [ "$(cat "$work/result" 2>/dev/null)" != passed ]; then
    echo "FAILED: $target (log and input in $work)"
    tail -40 "$work/log.txt"
    status=1
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)|^#[0-9]+[[:space:]]+DONE' \
    "$work/log.txt" || true
done
echo "fuzz: $passed passed, $failed failed"
exit $status
