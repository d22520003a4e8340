#!/usr/bin/env bash
# The main job: builds the plug-in and the controller program and runs the
# controller.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" > /dev/null
build/kivrel-host "$@"
