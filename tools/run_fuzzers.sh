#!/usr/bin/env bash
# Builds the libFuzzer harnesses (build-fuzz/) and runs each for a bounded time (QOR_FUZZ_SECONDS, default
# 30). Seeds come from any testdata/fuzz/<harness>/ folder of the tree (beside the harness). A crash
# fails the run and leaves the crashing input in build-fuzz/fuzz/artifacts/.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${QOR_FUZZ_SECONDS:-30}
"$ROOT/tools/build.sh" fuzz
out=${QOR_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}/fuzz
mkdir -p "$out/artifacts"
shopt -s nullglob
for harness in "$out"/*_fuzz; do
  name=$(basename "$harness")
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  while IFS= read -r dir; do seeds+=("$dir"); done < <(
    find "$ROOT" \( -name 'build*' -o -name '.*' \) -prune -o -type d -path "*/testdata/fuzz/$name" -print)
  echo "fuzzing $name for ${seconds}s"
  "$harness" -max_total_time="$seconds" -artifact_prefix="$out/artifacts/$name-" -print_final_stats=0 \
    "$corpus" "${seeds[@]}" 2>&1 | tail -n 3
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzzer $name failed" >&2; exit 1; }
done
