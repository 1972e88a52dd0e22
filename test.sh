#!/usr/bin/env bash
# Runs every test. Release build: the GoogleTest cases that need no GPU, then the GPU test programs (CTest label
# "gpu") once, under the Vulkan validation layer and failing on any message (the deformation, fast-path-tracer
# and overlay cases again with its synchronisation checks), the Python tests, every benchmark
# program once for the smallest time (figures not checked), and `pip install .` into a fresh environment with
# an import of every module from it. Sanitizer build (ASan + UBSan; Python loads the sanitizer runtime first):
# every GoogleTest case plainly and the Python tests. Then every libFuzzer harness for a bounded time, the
# harnesses in parallel. Builds what is missing first, so it also works right after setup.sh.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
jobs=$(nproc)
python=$ROOT/.venv/bin/python
release=${QOR_BUILD_DIR:-$ROOT/build}
asan=${QOR_ASAN_BUILD_DIR:-$ROOT/build-asan}

# The GPU tests run on Mesa's software driver.
source "$ROOT/tools/vulkan_env.sh"
use_software_vulkan_driver force

"$ROOT/tools/build.sh" release
ctest --test-dir "$release" --output-on-failure -j "$jobs" -LE '^gpu$'
QOR_BUILD_DIR=$release "$ROOT/tools/run_gpu_validation.sh"
QOR_PYTHON_PACKAGE_DIR=$release/python/qor "$python" -m pytest -q -p no:cacheprovider "$ROOT/tests"
QOR_BUILD_DIR=$release "$ROOT/tools/run_benchmarks.sh"
QOR_BUILD_DIR=$release "$ROOT/tools/check_python_install.sh"

"$ROOT/tools/build.sh" asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$ROOT/tools/lsan.supp
ctest --test-dir "$asan" --output-on-failure -j "$jobs"
QOR_PYTHON_PACKAGE_DIR=$asan/python/qor ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  "$python" -m pytest -q -p no:cacheprovider "$ROOT/tests"
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

"$ROOT/tools/run_fuzzers.sh"
