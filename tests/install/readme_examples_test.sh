#!/usr/bin/env bash
# The README's examples with the simulated unit, run as written from a
# checkout after the build: the control socket's session and the MQTT
# example, each in a scratch folder where build/ and examples/ are those of
# this checkout. Only their fixed ports and socket path are changed, to free
# ones, so that runs beside each other do not meet.
#   readme_examples_test.sh SOURCE_FOLDER BUILD_FOLDER
set -euo pipefail
source_dir=$1
build=$2
source "$(dirname "$0")/installed_run.sh"

readme="$source_dir/README.md"
# The lines of the first fenced block of type TYPE after the line holding
# MARKER.
block_after() {
  awk -v marker="$1" -v type="$2" '
    index($0, marker) { found = 1 }
    found && !inside && $0 == "```" type { inside = 1; next }
    inside && $0 == "```" { exit }
    inside { print }' "$readme"
}
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# A scratch folder like a checkout, and the example's text with its ports and
# socket path replaced.
prepare() {
  local folder="$work/$1"
  mkdir -p "$folder"
  ln -s "$build" "$folder/build"
  ln -s "$source_dir/examples" "$folder/examples"
  echo "$folder"
}
localise() {
  sed -e "s/1502/$unit_port/g" -e "s/1884/$broker_port/g" -e "s|/tmp/room1.sock|$work/room1.sock|g"
}
unit_port=$(free_port)
broker_port=$(free_port)

# Every process an example started, stopped with its process group.
example_pids=()
stop_examples() {
  for pid in "${example_pids[@]}"; do
    kill -- "-$pid" 2>/dev/null || true
  done
  cleanup
}
trap stop_examples EXIT

echo "the control socket's session"
# The commands of the session: each line after its prompt, with the lines it
# continues onto.
session=$(block_after 'while it runs' console |
  awk 'sub(/^\$ /, "") || continued { print; continued = /\\$/ }' | localise)
[ -n "$session" ] || fail "no session found in the README"
folder=$(prepare session)
# The last command is refused (a set point out of range): the session's end
# status is that command's.
status=0
(cd "$folder" && setsid --wait bash -c "$session
status=\$?
kill \$(jobs -p) 2>/dev/null
wait
exit \$status" > session.out 2> session.err) || status=$?
output=$(cat "$folder/session.out" "$folder/session.err")
[ "$status" -eq 2 ] || fail "the session ended with status $status, not 2 of the refused set point: $output"
for expected in "acknowledged" "unit 1: online since" "Supply-air temperature set point" \
                 "supply-temp: 60 is outside 5 to 50"; do
  grep -qF "$expected" <<< "$output" || fail "the session did not print \"$expected\": $output"
done

echo "the MQTT example"
example=$(block_after 'Example, with the simulated unit playing the filter alarm' sh | localise)
[ -n "$example" ] || fail "no MQTT example found in the README"
folder=$(prepare mqtt)
(cd "$folder" && exec setsid bash -c "$example" > mqtt.out 2> mqtt.err) &
example_pids+=($!)
# The scenario clogs the filter ten seconds after the simulator's start.
waited_from=$SECONDS
until grep -q "^kivrel/$(hostname)/1/alarm .*\"state\":\"raised\"" "$folder/mqtt.out" 2>/dev/null; do
  if [ $((SECONDS - waited_from)) -ge 60 ]; then
    fail "no alarm published within 60 s: $(cat "$folder/mqtt.out" "$folder/mqtt.err")"
    break
  fi
  sleep 0.5
done
grep -q "no ini/ folder" "$folder/mqtt.err" && fail "the controller found no rule files"
finish "the README's examples work as written"
