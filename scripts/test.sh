#!/usr/bin/env bash
# Runs every test: the include-circle check, the normal build, the
# ASan+UBSan build, the ThreadSanitizer build of the tests labelled
# "threads", and a bounded libFuzzer run of each fuzz target. What .ci/run
# calls.
#
# Every stage runs even when an earlier one failed (a stage whose build
# failed is itself counted as failed), so one run shows every fault. The
# run ends with one line per stage and a total, and exits non-zero when
# any stage failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

stage_names=()
stage_results=()
passed=0
failed=0

# stage <name> <command...>: runs the command, records how it ended.
stage() {
  local name=$1
  shift
  echo "== stage $name"
  local start=$SECONDS rc=0
  "$@" || rc=$?
  local secs=$((SECONDS - start))
  stage_names+=("$name")
  if ((rc == 0)); then
    stage_results+=("passed (${secs}s)")
    passed=$((passed + 1))
  else
    stage_results+=("FAILED (exit $rc, ${secs}s)")
    failed=$((failed + 1))
  fi
  echo "== stage $name: ${stage_results[-1]}"
  return $rc
}

# skipped <name> <why>: a stage that could not run counts as failed.
skipped() {
  stage_names+=("$1")
  stage_results+=("FAILED (not run: $2)")
  failed=$((failed + 1))
  echo "== stage $1: ${stage_results[-1]}"
}

run_ctest() {
  local dir=$1
  shift
  # Each test runs once: a test that fails is a fault, in the code or in
  # the test, never a reason to try again.
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j"$jobs" "$@")
}

# The normal build and its tests.
tests_normal() { run_ctest "$root/build" --timeout 600; }

# AddressSanitizer and UndefinedBehaviorSanitizer over every test.
tests_asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_ctest "$root/build-asan" --timeout 900
}

# ThreadSanitizer over the tests that run threads. The suppressions cover
# only races inside libraries that are not instrumented (ACE, OpenSSL,
# libstdc++), never code of this repository.
tests_tsan() {
  TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp second_deadlock_stack=1 history_size=4" \
    run_ctest "$root/build-tsan" -L threads --timeout 900
}

fuzz_run() { "$root/scripts/fuzz.sh" "$root/build-fuzz" "${KVT1_FUZZ_SECONDS:-30}"; }

stage deps "$root/scripts/deps.sh"

# No include circle among the areas of ARCHITECTURE.md or the daemon's
# modules: a lower layer that reaches a higher one fails here.
stage include-circles python3 "$root/scripts/include_circles.py" "$root"

if stage build "$root/scripts/build.sh" "$root/build"; then
  stage tests tests_normal
else
  skipped tests "build failed"
fi

if stage build-asan "$root/scripts/build.sh" "$root/build-asan" -DKVT1_SANITIZE=ON -DKVT1_BENCH=OFF; then
  stage tests-asan tests_asan
else
  skipped tests-asan "build-asan failed"
fi

if stage build-tsan "$root/scripts/build.sh" "$root/build-tsan" -DKVT1_SANITIZE_THREAD=ON -DKVT1_BENCH=OFF; then
  stage tests-tsan tests_tsan
else
  skipped tests-tsan "build-tsan failed"
fi

if stage build-fuzz "$root/scripts/build.sh" "$root/build-fuzz" -DKVT1_FUZZ=ON -DKVT1_BENCH=OFF \
     -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++; then
  stage fuzz fuzz_run
else
  skipped fuzz "build-fuzz failed"
fi

echo "== summary"
for i in "${!stage_names[@]}"; do
  echo "stage ${stage_names[$i]}: ${stage_results[$i]}"
done
echo "stages: $passed passed, $failed failed"
((failed == 0))
