#!/usr/bin/env bash
# Kills the controller at random moments while it writes its history, RUNS
# times (default 200), and checks after every kill that each cycle it
# reported done is stored, that the history passes SQLite's integrity check
# and that the snapshot file is a whole document. The test suite does the
# same 30 times.
#   scripts/crash-loop.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}

./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVREL_WERROR=ON > /dev/null
cmake --build build -j "$(nproc)" --target kivrel_controller_tests > /dev/null
KIVREL_CRASH_RUNS=$runs build/tests/controller/kivrel_controller_tests \
  --gtest_filter='KilledAtRandom.*'
