#!/usr/bin/env bash
# Configures (once) and builds one configuration of Qor: "release" in build/, "asan" (AddressSanitizer +
# UndefinedBehaviorSanitizer) in build-asan/, "fuzz" (libFuzzer harnesses, clang) in build-fuzz/. Uses Ninja and ccache; incremental when the tree exists.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
config=${1:-release}
case "$config" in
  release) dir=${QOR_BUILD_DIR:-$ROOT/build}; extra=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) dir=${QOR_ASAN_BUILD_DIR:-$ROOT/build-asan}; extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_SANITIZE=ON -DQOR_BUILD_BENCHMARKS=OFF) ;;
  fuzz) dir=${QOR_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
        extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_FUZZ=ON -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCHMARKS=OFF -DQOR_BUILD_PYTHON=OFF
               -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "usage: $0 [release|asan|fuzz]" >&2; exit 2 ;;
esac
vk_inc=""
[ -f "$ROOT/build-deps/vulkan/usr/include/vulkan/vulkan_core.h" ] && vk_inc=$ROOT/build-deps/vulkan/usr/include
python=$ROOT/.venv/bin/python
[ -x "$python" ] || python=$(command -v python3)
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$ROOT" -B "$dir" -G Ninja "${extra[@]}" -DPython_EXECUTABLE="$python" \
        -DQOR_VULKAN_INCLUDE_DIR="$vk_inc"
fi
cmake --build "$dir"
