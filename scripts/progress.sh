# Sourced by the scripts that build: a line when each stage starts, and long
# commands whose output goes to a log file, named (with its last lines) when
# the command fails. A build shows how far it got every few seconds.
#   progress_name=NAME   set before sourcing: the script's name, which starts
#                        each line

# stage TEXT: what starts now.
stage() {
  echo "$progress_name: $*"
}

# The log's first errors (a parallel build goes on past them) or else its
# last lines, and its name, after COMMAND failed with STATUS.
report_failure() {
  local log=$1 status=$2
  shift 2
  local errors
  errors=$(grep -E -m 10 -A 3 ': (fatal )?error:|CMake Error|undefined reference' "$log" || true)
  if [ -n "$errors" ]; then
    echo "$progress_name: the first errors in $log:" >&2
    sed 's/^/  /' <<< "$errors" >&2
  else
    echo "$progress_name: the last lines of $log:" >&2
    tail -n 25 "$log" | sed 's/^/  /' >&2
  fi
  echo "$progress_name: '$*' failed (exit status $status); its whole output is in $log" >&2
}

# run_logged LOG COMMAND...: the command, its output into LOG.
run_logged() {
  local log=$1
  shift
  local status=0
  "$@" > "$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    report_failure "$log" "$status" "$@"
    return "$status"
  fi
}

# How far the build in LOG is, from the last progress mark of make ("[ 42%]")
# or ninja ("[12/80]") and the file it was working on.
build_progress() {
  local line
  line=$(grep -E '^\[ *[0-9]+(%|/[0-9]+)\]' "$1" | tail -n 1 || true)
  if [ -z "$line" ]; then
    echo "starting"
    return
  fi
  local mark=${line%%]*}
  mark=${mark#[}
  local what=${line#*] }
  what=${what##* }
  echo "${mark// /} done, at ${what#"$PWD"/}"
}

# build_logged LOG COMMAND...: like run_logged, with a line of the build's
# progress every 5 s. The build runs in the foreground, so that an interrupt
# stops it; the lines come from a loop beside it that ends with the build or
# with this script.
build_logged() {
  local log=$1
  shift
  local started=$SECONDS status=0
  : > "$log"
  report_build_progress "$log" "$$" &
  local reporter=$!
  "$@" > "$log" 2>&1 || status=$?
  kill "$reporter" 2>/dev/null || true
  wait "$reporter" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    report_failure "$log" "$status" "$@"
    return "$status"
  fi
  echo "$progress_name:   built in $((SECONDS - started)) s"
}

# A line every 5 s from the build's LOG while the script SCRIPT_PID runs.
report_build_progress() {
  local log=$1 script=$2 started=$SECONDS
  while kill -0 "$script" 2>/dev/null; do
    # Not holding the script's output open when the loop is stopped.
    sleep 5 > /dev/null 2>&1
    echo "$progress_name:   $(build_progress "$log") ($((SECONDS - started)) s)"
  done
}
