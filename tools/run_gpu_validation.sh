#!/usr/bin/env bash
# Runs the graphics tests once more with the Khronos validation layer. QOR_GPU_VALIDATION=1 makes the test
# fixtures switch the layer on through the engine's debug-layer operation and fail every test during which the
# layer reports a validation warning or any error; a missing device fails instead of skipping, and one test
# checks that the layer really reports a deliberate misuse. Builds the release configuration first if needed.
# Extra arguments go to the test program (for example --gtest_filter=CommandTest.*).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$ROOT/tools/build.sh" release
QOR_GPU_VALIDATION=1 "${QOR_BUILD_DIR:-$ROOT/build}/gfx/qor_gfx_tests" "$@"
