#!/usr/bin/env bash
# Runs the GPU test programs (every CTest case labelled "gpu": the programs that open a Vulkan device, see
# qor_discover_tests in cmake/QorModule.cmake) with the Khronos validation layer. QOR_GPU_VALIDATION=1 makes
# the test fixtures switch the layer on through the engine's debug-layer operation and fail every test during
# which the layer reports a validation warning or any error; a missing device fails instead of skipping, and
# one test per program checks that the layer really reports a deliberate misuse. Covers the graphics tests,
# the CUDA interop and stand-in tests (the driver stand-in comes through the tests' own LD_LIBRARY_PATH), the
# window tests (headless and under Xvfb), the rendering tests and the asset tests. This is the only run of
# those programs in the release pass (test.sh runs the other cases plainly). Then the deformation, fast-path-
# tracer, overlay and per-pixel shadow cases again with synchronisation validation on. Builds the release configuration first if
# needed.
# Extra arguments go to ctest (for example -R CommandTest or --repeat until-fail:3).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QOR_BUILD_DIR:-$ROOT/build}
"$ROOT/tools/build.sh" release

# Only Mesa's software driver is given to the loader (as in test.sh), unless the caller chose already.
source "$ROOT/tools/vulkan_env.sh"
use_software_vulkan_driver

# A build without any labelled case would pass vacuously: that is a broken build, not a clean run.
QOR_GPU_VALIDATION=1 ctest --test-dir "$build" -L '^gpu$' --no-tests=error --output-on-failure -j "$(nproc)" "$@"

# The deformation, fast-path-tracer, overlay and per-pixel shadow cases once more with the layer's synchronisation checks: a
# missing barrier between two passes never shows in the software driver's images (it runs every command in
# order), but the layer reports the hazard, and any report fails the case it arrived in. One case checks that
# the layer reports a deliberate hazard. (The first variable is the layer's older spelling, the second its newer.)
QOR_GPU_VALIDATION=1 VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT \
  VK_KHRONOS_VALIDATION_VALIDATE_SYNC=1 ctest --test-dir "$build" -L '^gpu$' --no-tests=error --output-on-failure -j "$(nproc)" \
  -R '^(RenderingSceneTest\.(ADeformedGrid|WithoutDeformables|SynchronisationChecks)|DeformableTest\.|PathTracingPassesTest\.|OverlayPassesTest\.|RasterPassesTest\.ShadowRaysTracedPerPixel)'
