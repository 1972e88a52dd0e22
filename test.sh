#!/usr/bin/env bash
# Runs every test: the GoogleTest suites of the release build and of the sanitizer build (ASan + UBSan).
# Then runs every libFuzzer harness for a bounded time. Builds what is missing first.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
jobs=$(nproc)
"$ROOT/tools/build.sh" release
ctest --test-dir "${QOR_BUILD_DIR:-$ROOT/build}" --output-on-failure -j "$jobs"
"$ROOT/tools/build.sh" asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "${QOR_ASAN_BUILD_DIR:-$ROOT/build-asan}" --output-on-failure -j "$jobs"
"$ROOT/tools/run_fuzzers.sh"
