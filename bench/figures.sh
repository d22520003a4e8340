#!/usr/bin/env bash
# The performance figures in one run: the plug-in's steady cycles against a
# naive rebuild and their allocations, the history's bytes per cycle, a day
# of history written as a controller does with its page and plot times, and
# the controller's allocations and memory per unit over TCP against the
# simulated unit. Run after building: bench/figures.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
"$build/kivrel_ratios"
echo
"$build/kivrel_history_size"
echo
"$build/kivrel_history_build" --days 1 --reads
echo
bench/controller_allocations.py --build "$build"
