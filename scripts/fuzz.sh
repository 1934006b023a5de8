#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, in parallel.
# usage: scripts/fuzz.sh <fuzz-build-dir> [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(cd "$1" && pwd)
secs=${2:-30}
shopt -s nullglob
# Flags a target needs beyond the common ones.
declare -A target_flags=(
  # Page texts: inputs may be a page long from the start, rather than grow
  # to it at the pace of a target that runs a full classification per input.
  [fuzz_check_contents]="-max_len=4096 -len_control=0"
)
pids=()
names=()
for f in "$dir"/fuzz/fuzz_*; do
  [[ -x "$f" && -f "$f" ]] || continue
  name=$(basename "$f")
  corpus="$dir/fuzz-corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [[ -d "$root/fuzz/corpus/$name" ]] && seeds=("$root/fuzz/corpus/$name")
  echo "fuzzing $name for ${secs}s"
  read -r -a extra <<<"${target_flags[$name]:-}"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 "$f" -max_total_time="$secs" -timeout=10 \
      -rss_limit_mb=4096 -print_final_stats=0 "${extra[@]}" "$corpus" "${seeds[@]}" \
      >"$dir/$name.log" 2>&1) &
  pids+=($!)
  names+=("$name")
done
fail=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: passed"
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -n 60 "$dir/${names[$i]}.log"; fail=1
  fi
done
exit $fail
