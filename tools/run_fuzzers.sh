#!/usr/bin/env bash
# Builds the libFuzzer harnesses (build-fuzz/) and runs each for a bounded time (QOR_FUZZ_SECONDS, default
# 30), as many at once as there are cores (QOR_FUZZ_JOBS, default nproc): every harness still gets its full
# time. Seeds come from any testdata/fuzz/<harness>/ folder of the tree (beside the harness). A crash fails
# the run (after the other harnesses finish) and leaves the crashing input in build-fuzz/fuzz/artifacts/;
# each harness's output is kept in build-fuzz/fuzz/logs/<harness>.log.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/tools/parallel_runs.sh"
seconds=${QOR_FUZZ_SECONDS:-30}
jobs=${QOR_FUZZ_JOBS:-$(nproc)}
"$ROOT/tools/build.sh" fuzz
out=${QOR_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}/fuzz
mkdir -p "$out/artifacts" "$out/logs"

# Runs one harness to its time limit; its output goes to its log file, its exit status is the harness's.
fuzz_one() { # harness
  local harness=$1 name corpus dir
  name=$(basename "$harness")
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  local seeds=()
  while IFS= read -r dir; do seeds+=("$dir"); done < <(
    find "$ROOT" \( -name 'build*' -o -name '.*' \) -prune -o -type d -path "*/testdata/fuzz/$name" -print)
  "$harness" -max_total_time="$seconds" -artifact_prefix="$out/artifacts/$name-" -print_final_stats=0 \
    "$corpus" "${seeds[@]}" > "$out/logs/$name.log" 2>&1
}

# Reports one finished harness (the last lines of its output) and counts a failure.
failed=()
report() { # name status
  echo "fuzzed $1 for ${seconds}s: $([ "$2" -eq 0 ] && echo ok || echo "FAILED (exit $2)")"
  if [ "$2" -eq 0 ]; then grep -E '^Done [0-9]+ runs' "$out/logs/$1.log" | tail -n 1; else tail -n 60 "$out/logs/$1.log"; fi \
    | sed 's/^/  /'
  [ "$2" -eq 0 ] || failed+=("$1")
}

shopt -s nullglob
harnesses=("$out"/*_fuzz)
if [ ${#harnesses[@]} -eq 0 ]; then
  echo "run_fuzzers.sh: no harness in $out" >&2
  exit 1
fi
echo "fuzzing ${#harnesses[@]} harnesses for ${seconds}s each, $jobs at a time"
run_parallel "$jobs" fuzz_one report "${harnesses[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzers failed: ${failed[*]} (inputs in $out/artifacts/)" >&2
  exit 1
fi
