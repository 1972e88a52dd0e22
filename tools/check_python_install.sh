#!/usr/bin/env bash
# Installs the package as a user would (`pip install .`, build requirements fetched by pip into an isolated
# build environment) into a fresh virtual environment, then imports every module the release build makes
# (every <build>/python/qor/qor_py_*.so) from the installed copy, outside the source tree. The environment is
# removed afterwards; the package's build folder (build/wheel) stays, so a second run rebuilds only changes.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QOR_BUILD_DIR:-$ROOT/build}
"$ROOT/tools/build.sh" release

modules=()
for so in "$build"/python/qor/qor_py_*.so; do
  [ -e "$so" ] && modules+=("$(basename "${so%%.*}")")
done
if [ ${#modules[@]} -eq 0 ]; then
  echo "check_python_install.sh: no module in $build/python/qor" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qor-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 -m venv "$work/venv"
echo "installing the package into a fresh environment ($work/venv)"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$ROOT"
# From an empty folder, so that nothing of the source or build tree can be imported instead.
cd "$work"
"$work/venv/bin/python" - "${modules[@]}" <<'EOF'
import importlib
import sys
import sysconfig

site = sysconfig.get_paths()["platlib"]
for name in sys.argv[1:]:
    module = importlib.import_module(name)
    if not module.__file__.startswith(site):
        sys.exit(f"{name} was imported from {module.__file__}, not from the installed package in {site}")
    print(f"imported {name} from {module.__file__}")
EOF
