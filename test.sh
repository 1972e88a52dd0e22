#!/usr/bin/env bash
# Runs every test: the GoogleTest suites and the Python tests of the release build (the GPU suites once more
# under the Vulkan validation layer, failing on any message), the same again in the
# sanitizer build (ASan + UBSan; Python loads the sanitizer runtime first), then every libFuzzer harness for
# a bounded time. Builds what is missing first, so it also works right after setup.sh.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
jobs=$(nproc)
python=$ROOT/.venv/bin/python
release=${QOR_BUILD_DIR:-$ROOT/build}
asan=${QOR_ASAN_BUILD_DIR:-$ROOT/build-asan}

# The GPU tests run on Mesa's software driver: only its driver is given to the Vulkan loader, so other
# installed drivers (without their hardware) are neither probed nor able to leak into the sanitizer run, and
# Mesa's device-selection layer, which has nothing to choose between, stays off.
lvp_icd=$(ls /usr/share/vulkan/icd.d/lvp_icd*.json 2>/dev/null | head -n 1 || true)
if [ -n "$lvp_icd" ]; then
  export VK_DRIVER_FILES=$lvp_icd VK_ICD_FILENAMES=$lvp_icd NODEVICE_SELECT=1
fi

"$ROOT/tools/build.sh" release
ctest --test-dir "$release" --output-on-failure -j "$jobs"
QOR_BUILD_DIR=$release "$ROOT/tools/run_gpu_validation.sh"
QOR_PYTHON_PACKAGE_DIR=$release/python/qor "$python" -m pytest -q -p no:cacheprovider "$ROOT/tests"

"$ROOT/tools/build.sh" asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$ROOT/tools/lsan.supp
ctest --test-dir "$asan" --output-on-failure -j "$jobs"
QOR_PYTHON_PACKAGE_DIR=$asan/python/qor ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  "$python" -m pytest -q -p no:cacheprovider "$ROOT/tests"
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

"$ROOT/tools/run_fuzzers.sh"
