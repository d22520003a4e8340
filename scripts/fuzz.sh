#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs one target or all of
# them, one after the other, for SECONDS each (default 60).
#   scripts/fuzz.sh                 every target
#   scripts/fuzz.sh TARGET [SECONDS]
#   scripts/fuzz.sh all SECONDS
# Each run starts from the committed seeds and regression inputs and keeps
# what it learns in build-fuzz/corpus/TARGET. A finding stops the run with
# status 1 and leaves the input in build-fuzz/findings/; copy it to
# fuzz/regressions/TARGET/ once the fault is fixed, so that the ordinary test
# run replays it. FUZZ_JOBS (default 1) runs that many fuzzing processes per
# target.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-all}
seconds=${2:-60}
jobs=${FUZZ_JOBS:-1}
build=build-fuzz

./scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DKIVREL_FUZZ=ON -DKIVREL_WERROR=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
echo "fuzz.sh: building the fuzz targets in $build/"
cmake --build "$build" -j "$(nproc)" > "$build/fuzz-build.log" 2>&1 || {
  cat "$build/fuzz-build.log" >&2
  exit 2
}

targets=()
if [ "$target" = all ]; then
  for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
else
  [ -x "$build/fuzz/$target" ] || { echo "fuzz.sh: no fuzz target \"$target\"" >&2; exit 2; }
  targets=("$target")
fi

mkdir -p "$build/findings"
failed=()
for name in "${targets[@]}"; do
  # Absolute paths: a target may change its working directory as it starts.
  corpus="$PWD/$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=("$PWD/fuzz/corpus/$name")
  [ -d "fuzz/regressions/$name" ] && seeds+=("$PWD/fuzz/regressions/$name")
  log="$build/findings/$name.log"
  echo "fuzz.sh: $name for ${seconds} s (log: $log)"
  status=0
  # libFuzzer reports its progress on standard error; the summary lines are
  # shown as they come.
  parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-fork="$jobs" -ignore_crashes=0)
  # The control server starts a thread per connection; a leak check after
  # each input races with those threads' start and end (it reports the
  # sanitizer's own thread set-up), so that target is checked at exit only.
  [ "$name" = control_socket ] && parallel+=(-detect_leaks=0)
  "$PWD/$build/fuzz/$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 "${parallel[@]}" \
    -artifact_prefix="$PWD/$build/findings/$name-" "$corpus" "${seeds[@]}" 2> "$log" &
  pid=$!
  while kill -0 "$pid" 2> /dev/null; do
    sleep 10
    line=$(grep -E '#[0-9]+.*(pulse|NEW|REDUCE)' "$log" 2> /dev/null | tail -n 1 || true)
    [ -n "$line" ] && echo "  $name: $line"
  done
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ] || grep -qE '^(==[0-9]+==ERROR|SUMMARY: |.*deadly signal)' "$log"; then
    echo "fuzz.sh: $name found a fault:" >&2
    grep -E 'ERROR|SUMMARY|what\(\)|Test unit written|deadly' "$log" | head -n 20 >&2
    failed+=("$name")
  else
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|cov: ' "$log" | tail -n 3 | sed "s/^/  $name: /"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: ${#targets[@]} target(s), no finding"
