#!/usr/bin/env bash
# Runs the GPU test programs (every CTest case labelled "gpu": the programs that open a Vulkan device, see
# qor_discover_tests in cmake/QorModule.cmake) with the Khronos validation layer. QOR_GPU_VALIDATION=1 makes
# the test fixtures switch the layer on through the engine's debug-layer operation and fail every test during
# which the layer reports a validation warning or any error; a missing device fails instead of skipping, and
# one test per program checks that the layer really reports a deliberate misuse. Covers the graphics tests,
# the CUDA interop and stand-in tests (the driver stand-in comes through the tests' own LD_LIBRARY_PATH), the
# window tests (headless and under Xvfb), the rendering tests and the asset tests. This is the only run of
# those programs in the release pass (test.sh runs the other cases plainly). Builds the release configuration
# first if needed.
# Extra arguments go to ctest (for example -R CommandTest or --repeat until-fail:3).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QOR_BUILD_DIR:-$ROOT/build}
"$ROOT/tools/build.sh" release

# Only Mesa's software driver is given to the loader (as in test.sh), unless the caller chose already.
if [ -z "${VK_DRIVER_FILES:-}" ]; then
  lvp_icd=$(ls /usr/share/vulkan/icd.d/lvp_icd*.json 2>/dev/null | head -n 1 || true)
  [ -z "$lvp_icd" ] || export VK_DRIVER_FILES=$lvp_icd VK_ICD_FILENAMES=$lvp_icd NODEVICE_SELECT=1
fi

# A build without any labelled case would pass vacuously: that is a broken build, not a clean run.
count=$(ctest --test-dir "$build" -N -L '^gpu$' | sed -n 's/^Total Tests: //p')
if [ "${count:-0}" -eq 0 ]; then
  echo "run_gpu_validation.sh: no test labelled gpu in $build" >&2
  exit 1
fi
QOR_GPU_VALIDATION=1 ctest --test-dir "$build" -L '^gpu$' --output-on-failure -j "$(nproc)" "$@"
