#!/usr/bin/env bash
# Builds the Debian package: an optimised build installed under /usr, without
# the tests, packed by CPack. The .deb is left in the build folder, and its
# name printed last.
#   scripts/package.sh [BUILD_FOLDER]   (default build-deb/)
# KIVREL_JOBS=N limits the build to N jobs at once (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
progress_name=package.sh
source scripts/progress.sh

build=${1:-build-deb}
mkdir -p "$build"
# Debian's hardening flags, as a package build uses them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS
stage "configuring $build/"
run_logged "$build/configure.log" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
stage "building in $build/"
build_logged "$build/build.log" cmake --build "$build" -j "${KIVREL_JOBS:-$(nproc)}"
stage "packing"
run_logged "$build/cpack.log" cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build"
ls "$build"/kivrel_*.deb
