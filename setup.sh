#!/usr/bin/env bash
# One-step set-up for a fresh Debian 12 (bookworm) or Debian 13 (trixie) x86-64 machine, run as root:
# installs the system packages, the Python virtual environment with the pinned packages, builds Qor and
# runs the main job: author a scene with the SDK, render it with the renderer module, write a PNG.
# Every step checks first and does nothing when its result is already present, so a second run is quick.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD_DIR=${QOR_BUILD_DIR:-$ROOT/build}
DEPS_DIR=$ROOT/build-deps
VENV=$ROOT/.venv

. /etc/os-release
CODENAME=${VERSION_CODENAME:-}
case "$CODENAME" in
  bookworm|trixie) ;;
  *) echo "setup.sh: unsupported system '$CODENAME' (Debian 12 or 13 expected)" >&2; exit 1 ;;
esac

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  ca-certificates  # pip reaches PyPI over HTTPS (a minimal system has no certificate store)
  python3 python3-dev python3-venv
  libgtest-dev libbenchmark-dev clang libclang-rt-dev
  libvulkan-dev vulkan-tools vulkan-validationlayers mesa-vulkan-drivers
  libglfw3-dev libxrandr-dev libimgui-dev libspirv-cross-c-shared-dev spirv-cross spirv-tools
  glslc glslang-tools rapidjson-dev libtinygltf-dev libtinyobjloader-dev librapidxml-dev
  libtinyexr-dev libstb-dev zlib1g-dev
  libx264-dev libopenh264-dev ffmpeg xvfb xauth
  libmeshoptimizer-dev  # benchmarks only: the reference of the meshlet packing benchmark
  libembree-dev  # benchmarks only: the CPU reference of the ray-tracing benchmark
  xdotool imagemagick  # window tests only: input injection and screen capture under Xvfb
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
apt_updated=0
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup.sh: installing ${missing[*]}"
  $SUDO apt-get update -q
  apt_updated=1
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Writes an apt sources file for another suite, derived from the stock one so no host is named here.
write_suite_sources() { # suite output
  awk 'BEGIN{RS="";ORS="\n\n"} NR==1' /etc/apt/sources.list.d/debian.sources \
    | sed "s/^Suites:.*/Suites: $1/" > "$2"
}

if [ "$CODENAME" = bookworm ]; then
  # Software Vulkan with ray tracing needs Mesa 25 from backports.
  mesa_version=$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null || true)
  if ! dpkg --compare-versions "${mesa_version:-0}" ge 25; then
    write_suite_sources bookworm-backports /tmp/qor-backports.sources
    $SUDO install -m 644 /tmp/qor-backports.sources /etc/apt/sources.list.d/backports.sources
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends \
      -t bookworm-backports mesa-vulkan-drivers
  fi
  # bookworm's Vulkan headers lack the final H.264 encode types: unpack trixie's header package privately.
  if [ ! -f "$DEPS_DIR/vulkan/usr/include/vulkan/vulkan_core.h" ]; then
    apt_dir=$DEPS_DIR/apt-trixie
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.d"
    write_suite_sources trixie "$apt_dir/sources.d/trixie.sources"
    apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/sources.d"
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
              -o "Debug::NoLocking=1")
    apt-get "${apt_opts[@]}" update -q
    (cd "$apt_dir" && rm -f libvulkan-dev_*.deb && apt-get "${apt_opts[@]}" download libvulkan-dev)
    rm -rf "$DEPS_DIR/vulkan" && mkdir -p "$DEPS_DIR/vulkan"
    dpkg-deb -x "$apt_dir"/libvulkan-dev_*.deb "$DEPS_DIR/vulkan"
  fi
fi

# Python environment with the pinned packages; re-installed only when the pins change.
if [ ! -x "$VENV/bin/python" ]; then
  python3 -m venv "$VENV"
fi
req_stamp=$VENV/.requirements.sha
req_sum=$(sha256sum "$ROOT/requirements.txt" | cut -d' ' -f1)
if [ "$(cat "$req_stamp" 2>/dev/null)" != "$req_sum" ]; then
  "$VENV/bin/python" -m pip install -q --upgrade pip
  "$VENV/bin/python" -m pip install -q -r "$ROOT/requirements.txt"
  echo "$req_sum" > "$req_stamp"
fi
# PyTorch receives the renderer's images (imported only when an image is exported). Its CPU build is the one the
# machines without a GPU use; installed once.
if ! "$VENV/bin/python" -m pip show -q torch >/dev/null 2>&1; then
  "$VENV/bin/python" -m pip install -q "torch==2.13.0"
fi

# Configure (once) and build.
"$ROOT/tools/build.sh" release

# The SDK's own job: author a scene, write it and its camera profile, read them back.
"$VENV/bin/python" "$ROOT/examples/author_scene.py"

# The main job: author a scene with the SDK, render it with the renderer module, write a PNG and print the
# start-up and per-frame times. Machines without a GPU render on the software Vulkan driver with the build's
# CUDA driver stand-in on the library path. It renders in the renderer's default mode, the fast path tracer.
mkdir -p "$BUILD_DIR/render"
(
  if ! ldconfig -p 2>/dev/null | grep -q 'libcuda\.so\.1'; then
    export LD_LIBRARY_PATH="$BUILD_DIR/standins/cuda/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
    source "$ROOT/tools/vulkan_env.sh"
    use_software_vulkan_driver force
  fi
  "$VENV/bin/python" "$ROOT/examples/render_scene.py" "$BUILD_DIR/render"
)
