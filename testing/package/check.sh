#!/usr/bin/env bash
# Uses corvid as another project would: installs the build into a temporary prefix, builds a small
# consumer against it with find_package and with pkg-config and runs both on an FT8 recording, then
# builds corvid inside a parent project (shared libraries, no tests, benchmarks or programs, and
# GoogleTest and Google Benchmark hidden from it).
#
#   check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
source="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
wav="$source/testing/fixtures/ft8/ft8sim_cq_m17.wav"
expected="CQ K1ABC FN42"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

step() { echo "== $*" >&2; }

step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/rxbench"
test -x "$prefix/bin/kiwisim"
test -x "$prefix/bin/owrxsim"

step "find_package(corvid)"
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" "$wav" "$expected"

step "pkg-config corvid"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
g++ -O1 -o "$work/consumer-pc" "$here/consumer/main.cpp" $(pkg-config --cflags --libs corvid)
"$work/consumer-pc" "$wav" "$expected"

step "add_subdirectory from a parent project"
cmake -S "$here/parent" -B "$work/parent" -DCORVID_SOURCE_DIR="$source" -DBUILD_SHARED_LIBS=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
cmake --build "$work/parent" --target parent -j 2 >/dev/null
test -f "$work/parent/corvid/src/aprs/libcorvid_aprs.so"
"$work/parent/parent"
step "ok"
