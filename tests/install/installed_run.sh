# Sourced by the installation tests: counting failures, a scratch folder
# removed at the end with the simulator it started, and a run of installed
# programs polling each other.

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kivrel-install-test.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# poll_installed BIN_FOLDER CONFIG_FOLDER: the installed kivrel-host polls the
# installed kivrel-sim twice, with no --plugin, the rule file and device
# configuration from CONFIG_FOLDER, and leaves a snapshot and a history.
poll_installed() {
  local bin=$1 config=$2 run="$work/run"
  mkdir -p "$run"
  # Made here: the background shell that opens them may not have run yet
  # when they are first read.
  : > "$run/sim.out"
  : > "$run/sim.err"
  "$bin/kivrel-sim" --tcp 127.0.0.1:0 > "$run/sim.out" 2> "$run/sim.err" &
  sim_pid=$!
  # A loaded machine (the package build beside the other tests) can take
  # its time; the simulator's end or a minute ends the wait.
  local address="" waited_from=$SECONDS
  while [ $((SECONDS - waited_from)) -lt 60 ]; do
    address=$(head -n 1 "$run/sim.out")
    [ -n "$address" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$address" ]; then
    fail "the simulator did not start: $(cat "$run/sim.err")"
    return
  fi
  local status=0
  (cd "$run" && "$bin/kivrel-host" --tcp "$address" --cycles 2 --interval 0 --timeout 10 \
     --rules-dir "$config" --config "$config/kivrel.json" --verbose \
     --snapshot snapshot.json --history history.db > device.log 2> controller.log) || status=$?
  [ "$status" -eq 0 ] || fail "the controller ended with status $status: $(cat "$run/controller.log")"
  grep -q "unit 1: device: parse ini/yaml filename:./ini/unicom/kivrel.yaml" "$run/controller.log" ||
    fail "the device did not read the installed rule file"
  grep -q "unit 1: cycle 2 done" "$run/controller.log" ||
    fail "no second cycle: $(cat "$run/controller.log")"
  [ -s "$run/snapshot.json" ] || fail "no snapshot written"
  local blocks
  blocks=$("$bin/kivrel-host" history "$run/history.db" --json | grep -c '"kind":"block"' || true)
  [ "$blocks" -eq 2 ] || fail "the history holds $blocks blocks, not 2"
}

# finish WHAT: the verdict.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
  fi
  echo "$1"
}
