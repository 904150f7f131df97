#!/bin/sh
# Configures the project as a Mac would, with the tests on, and fails if any
# target of that build would compile or link a Linux-only piece.
#   apple_configure_check.sh SOURCE_DIR CMAKE
set -eu
source_dir=$1
cmake=$2
build=$(mktemp -d)
# This machine's GoogleTest stands in for the Mac's: only its targets matter.
gtest=$(ls -d /usr/lib/*/cmake/GTest /usr/lib/cmake/GTest 2>/dev/null | head -n 1 || true)
trap 'rm -rf "$build"' EXIT
"$cmake" -S "$source_dir" -B "$build" -G Ninja \
  --toolchain "$source_dir/tests/mac_sdk/darwin-configure.cmake" \
  -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON ${gtest:+-DGTest_DIR="$gtest"} \
  >"$build/configure.log" 2>&1 || {
  cat "$build/configure.log"
  exit 1
}
grep -q 'census/mac/platform_coreaudio.cc' "$build/build.ninja" || {
  echo "the Apple configure has no macOS platform layer"
  exit 1
}
linux_only='census/linux/|capture_client|pulse_client|churn_client|census_linux|census_platform_none|audio-census-without-server|libpipewire'
if grep -E -n "$linux_only" "$build/build.ninja"; then
  echo "the Apple configure builds the Linux-only pieces above"
  exit 1
fi
echo "the Apple configure builds no Linux-only piece"
