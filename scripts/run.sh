#!/usr/bin/env bash
# The main job: builds everything, starts a simulated unit on a
# pseudo-terminal paced at 9600 baud, lets the controller poll it for three
# cycles with the sample configuration and rule file, and shows what happened.
# Arguments are passed on to the controller. KIVREL_JOBS=N limits the build
# to N jobs at once (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
progress_name=run.sh
source scripts/progress.sh

stage "checking the Debian packages it needs"
./scripts/install-deps.sh
mkdir -p build
stage "configuring build/"
run_logged build/configure.log cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVREL_WERROR=ON
stage "building in build/"
build_logged build/build.log cmake --build build -j "${KIVREL_JOBS:-$(nproc)}"

# The controller runs in build/run/, where the device finds its rule file
# under ./ini/.
run=build/run
rm -rf "$run"
mkdir -p "$run/ini/unicom"
cp examples/ini/unicom/kivrel.yaml "$run/ini/unicom/"

sim_pid=""
stop_simulator() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap stop_simulator EXIT

stage "starting the simulated unit"
: > "$run/simulator.out"  # read below before the background shell may have made it
build/kivrel-sim --pty --line-speed 9600 > "$run/simulator.out" 2> "$run/simulator.log" &
sim_pid=$!
line=""
for _ in $(seq 50); do
  line=$(head -n 1 "$run/simulator.out")
  [ -n "$line" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$line" ]; then
  echo "run.sh: the simulated unit did not start:" >&2
  cat "$run/simulator.log" >&2
  exit 1
fi

# The web page on a local port that is free now; KIVREL_RUN_CYCLES polls
# longer, for a look at it in a browser.
cycles=${KIVREL_RUN_CYCLES:-3}
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
stage "polling the simulated unit on $line at 9600 baud, $cycles cycles"
echo "Web page while it polls: http://127.0.0.1:$port/"
# A longer run says every 10 s how many cycles are done, from the status
# file the controller keeps.
report_cycles() {
  while kill -0 "$$" 2>/dev/null; do
    sleep 10 > /dev/null 2>&1
    local done_cycles
    done_cycles=$(grep -o '"cycles_completed" *: *[0-9]*' "$run/status.json" 2>/dev/null | grep -o '[0-9]*$' || true)
    stage "  ${done_cycles:-0} of $cycles cycles done"
  done
}
report_cycles &
reporter=$!
status=0
(cd "$run" && "$root/build/kivrel-host" --rtu "$line" --baud 9600 --cycles "$cycles" --interval 2 \
   --config "$root/examples/kivrel.json" \
   --snapshot snapshot.json --trace trace.jsonl --history history.db --status status.json \
   --http "127.0.0.1:$port" "$@" \
   > controller.log 2>&1) || status=$?
kill "$reporter" 2>/dev/null || true
wait "$reporter" 2>/dev/null || true
stop_simulator
sim_pid=""

echo
echo "Controller"
sed 's/^/  /' "$run/controller.log"
if [ "$status" -ne 0 ]; then
  echo "run.sh: the controller failed (exit status $status)" >&2
  exit "$status"
fi
echo
/usr/bin/python3 scripts/summarize.py --host build/kivrel-host --snapshot "$run/snapshot.json" \
  --trace "$run/trace.jsonl" --history "$run/history.db" \
  --file "Controller log=$run/controller.log" \
  --file "Simulator log=$run/simulator.log"
