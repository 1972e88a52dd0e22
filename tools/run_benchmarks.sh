#!/usr/bin/env bash
# Runs every Google Benchmark program of the release build (every linked *_bench target of the build graph,
# so new programs join by their name) once, each benchmark for the smallest time (one iteration where the
# library can say so), several programs at a time (QOR_BENCH_JOBS, default nproc). This only keeps the
# programs building and running: a program that fails or crashes fails the run; its figures are not checked.
# Each program's output is kept in <build>/benchmark-logs/<program>.log. Builds the release configuration first.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/tools/parallel_runs.sh"
build=${QOR_BUILD_DIR:-$ROOT/build}
jobs=${QOR_BENCH_JOBS:-$(nproc)}
"$ROOT/tools/build.sh" release

source "$ROOT/tools/vulkan_env.sh"
use_software_vulkan_driver  # the GPU benchmarks run on Mesa's software driver, as the tests do

programs=()
while IFS= read -r path; do programs+=("$build/$path"); done < <(
  ninja -C "$build" -t targets all | sed -n 's/^\([^:]*_bench\): CXX_EXECUTABLE_LINKER.*/\1/p' | sort)
if [ ${#programs[@]} -eq 0 ]; then
  echo "run_benchmarks.sh: the build in $build has no benchmark program (configured without benchmarks?)" >&2
  exit 1
fi

# Google Benchmark 1.8 and later take a count of iterations ("1x"); 1.7 takes seconds only, where 0 stops
# after the first iteration.
min_time=1x
"${programs[0]}" --benchmark_min_time=1x --benchmark_list_tests > /dev/null 2>&1 || min_time=0

# The renderer benchmark draws the shared benchmark scene (../shared/bench), written as a scene file of ours;
# without it that benchmark reports itself skipped.
bench_scene_dir=$build/bench-scene
if [ -f "$ROOT/../shared/bench/scene.py" ] && "$ROOT/.venv/bin/python" "$ROOT/rendering/server/testing/write_bench_scene.py" \
    "$ROOT/../shared/bench" "$bench_scene_dir" > /dev/null; then
  export QOR_BENCH_SCENE=$bench_scene_dir/scene.json
fi

logs=$build/benchmark-logs
mkdir -p "$logs"
failed=()
report() { # name status
  echo "benchmark $1: $([ "$2" -eq 0 ] && echo ok || echo "FAILED (exit $2)")"
  if [ "$2" -eq 0 ]; then sed -n '/^----/,$p' "$logs/$1.log" | tail -n +2; else tail -n 60 "$logs/$1.log"; fi \
    | sed 's/^/  /'
  [ "$2" -eq 0 ] || failed+=("$1")
}
# Runs one program for the smallest time; its output goes to its log file.
bench_one() { # program
  "$1" --benchmark_min_time="$min_time" > "$logs/$(basename "$1").log" 2>&1
}
echo "running ${#programs[@]} benchmark programs (--benchmark_min_time=$min_time), $jobs at a time"
run_parallel "$jobs" bench_one report "${programs[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "benchmark programs failed: ${failed[*]}" >&2
  exit 1
fi
