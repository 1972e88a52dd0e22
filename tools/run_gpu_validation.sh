#!/usr/bin/env bash
# Runs the graphics tests once more with the Khronos validation layer. QOR_GPU_VALIDATION=1 makes the test
# fixtures switch the layer on through the engine's debug-layer operation and fail every test during which the
# layer reports a validation warning or any error; a missing device fails instead of skipping, and one test
# per program checks that the layer really reports a deliberate misuse. Covers the graphics tests and the CUDA
# interop tests (memory exported by Vulkan and imported by the CUDA driver stand-in, which the program finds on
# LD_LIBRARY_PATH), the window tests under Xvfb, the rendering tests (blue-noise sampler, renderer
# resources) and the image-based lighting bakes of the asset tests. Builds the release configuration first if
# needed.
# Extra arguments go to both test programs (for example --gtest_filter=CommandTest.*).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QOR_BUILD_DIR:-$ROOT/build}
"$ROOT/tools/build.sh" release
QOR_GPU_VALIDATION=1 "$build/gfx/qor_gfx_tests" "$@"
# The window tests on a virtual X server of their own: creation, presentation, re-creation and destruction.
QOR_GPU_VALIDATION=1 xvfb-run -a -n $((100 + $$ % 3000)) -s "-screen 0 1024x768x24" "$build/gfx/qor_window_tests" "$@"
QOR_GPU_VALIDATION=1 "$build/rendering/qor_rendering_resources_tests" "$@"
QOR_GPU_VALIDATION=1 "$build/rendering/qor_rendering_scene_tests" --gtest_filter='RenderingScene*' "$@"
QOR_GPU_VALIDATION=1 "$build/assets/qor_assets_tests" --gtest_filter='TextureProcessorTest.*:IblKindTest.*:LdbnGpuTest.*' "$@"
QOR_GPU_VALIDATION=1 LD_LIBRARY_PATH="$build/standins/cuda/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  "$build/gfx/qor_cuda_interop_tests" "$@"
