#!/usr/bin/env bash
# Installs what is missing, configures, builds with every core and runs all tests. Warnings are
# errors here. CORVID_SANITIZE=address (with undefined) or thread builds with a sanitizer; use
# another BUILD_DIR for it, as the flags change every object. JOBS sets the build and test
# parallelism (default: every core); CORVID_LAUNCHER a compiler launcher such as ccache.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$top/build}"
"$top/scripts/install-deps.sh" "$top/scripts/packages-test.txt"
# Tests and benchmarks on explicitly: the demo may have configured the same folder without them.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVID_WERROR=ON \
  -DCORVID_TESTS=ON -DCORVID_BENCH=ON \
  -DCORVID_SANITIZE="${CORVID_SANITIZE:-}" \
  ${CORVID_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER="$CORVID_LAUNCHER"} >/dev/null
jobs="${JOBS:-$(nproc)}"
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
