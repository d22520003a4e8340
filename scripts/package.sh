#!/usr/bin/env bash
# Builds the Debian package: an optimised build installed under /usr, without
# the tests, packed by CPack. The .deb is left in the build folder, and its
# name printed.
#   scripts/package.sh [BUILD_FOLDER]   (default build-deb/)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-deb}
# Debian's hardening flags, as a package build uses them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF > /dev/null
cmake --build "$build" -j "$(nproc)" > /dev/null
(cd "$build" && cpack -G DEB > /dev/null)
ls "$build"/kivrel_*.deb
