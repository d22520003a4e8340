#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test.
#   scripts/test.sh              build/ , optimised with debug information
#   scripts/test.sh --sanitize   build-asan/ , with AddressSanitizer and
#                                UndefinedBehaviorSanitizer
# KIVREL_JOBS=N limits the build and the tests to N jobs at once (default:
# one per core).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVREL_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  flags=(-DCMAKE_BUILD_TYPE=Debug -DKIVREL_SANITIZE=ON -DKIVREL_WERROR=ON)
fi

jobs=${KIVREL_JOBS:-$(nproc)}
cmake -S . -B "$build" "${flags[@]}"
./scripts/fetch-base-mibs.sh "$build/base-mibs"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
