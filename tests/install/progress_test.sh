#!/usr/bin/env bash
# What scripts/run.sh and scripts/package.sh print while they build, through
# scripts/progress.sh: the build's progress while it runs, and on failure
# its first errors and the name of the log that holds its whole output.
#   progress_test.sh SOURCE_FOLDER
set -euo pipefail
source_dir=$1
source "$(dirname "$0")/installed_run.sh"
progress_name=demo
source "$source_dir/scripts/progress.sh"

echo "a build's progress"
out="$work/progress.out"
# A build that ends only once its progress has been shown.
build_logged "$work/build.log" bash -c '
  echo "[ 42%] Building CXX object controller/CMakeFiles/x.dir/run.cpp.o"
  for _ in $(seq 600); do grep -q "42%" "$1" && exit 0; sleep 0.1; done
  exit 1' build "$out" > "$out" 2>&1 || fail "the build did not see its progress shown: $(cat "$out")"
grep -qx "demo:   42% done, at controller/CMakeFiles/x.dir/run.cpp.o ([0-9]* s)" "$out" ||
  fail "no progress line: $(cat "$out")"
grep -q "^demo:   built in [0-9]* s$" "$out" || fail "no closing line: $(cat "$out")"

echo "a failing build"
status=0
build_logged "$work/failed.log" bash -c '
  echo "[ 10%] Building CXX object a.cpp.o"
  printf "a.cpp:3:1: %s: expected declaration\n" error  # not in the command line shown
  for i in $(seq 40); do echo "make[2]: other job $i"; done
  exit 2' > "$out" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "the failed build's status is $status, not 2"
grep -q "a.cpp:3:1: error: expected declaration" "$out" || fail "the error is not shown: $(cat "$out")"
grep -qF "its whole output is in $work/failed.log" "$out" || fail "the log is not named: $(cat "$out")"
grep -q "make\[2\]: other job 40" "$work/failed.log" || fail "the log does not hold the whole output"

echo "a failing command without compiler errors"
status=0
run_logged "$work/other.log" bash -c 'printf "something %s wrong\n" went; exit 3' > "$out" 2>&1 || status=$?
[ "$status" -eq 3 ] || fail "the failed command's status is $status, not 3"
grep -q "something went wrong" "$out" || fail "its last lines are not shown: $(cat "$out")"
finish "the scripts show their progress and name their logs"
