#!/usr/bin/env bash
# Runs every test: the normal build, the ASan+UBSan build, and a bounded
# libFuzzer run of each fuzz target. What .ci/run calls.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
jobs=$(nproc)

echo "== build (release with debug info)"
"$root/scripts/build.sh" "$root/build"
echo "== tests"
(cd "$root/build" && ctest --output-on-failure -j"$jobs" --timeout 600)

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
"$root/scripts/build.sh" "$root/build-asan" -DKVT1_SANITIZE=ON -DKVT1_BENCH=OFF
echo "== tests under the sanitizers"
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs" --timeout 900)

echo "== fuzz build"
"$root/scripts/build.sh" "$root/build-fuzz" -DKVT1_FUZZ=ON -DKVT1_BENCH=OFF \
   -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
"$root/scripts/fuzz.sh" "$root/build-fuzz" "${KVT1_FUZZ_SECONDS:-30}"
