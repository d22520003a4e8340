#!/usr/bin/env bash
# Builds the controller and its tests with ThreadSanitizer in build-tsan/ and
# runs them: several lines polled in parallel, commands between cycles, the
# outputs shared by every poller, the MQTT output's threads against a real
# broker, the Modbus view's, the control socket's and the web server's
# clients, the notification output's threads against real receivers, the
# SNMP subagent's thread against a real snmpd. A race reported in the test
# process or in a controller it starts fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
build=build-tsan
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVREL_TSAN=ON -DKIVREL_WERROR=ON \
  > /dev/null
echo "tsan.sh: building the controller and its tests in $build/"
cmake --build "$build" -j "${KIVREL_JOBS:-$(nproc)}" --target kivrel_controller_tests \
  kivrel_poller_tests kivrel_mqtt_tests kivrel_modbus_view_tests kivrel_control_tests \
  kivrel_web_tests kivrel_notify_tests kivrel_snmp_tests
./scripts/fetch-base-mibs.sh "$build/base-mibs"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan-suppressions.txt ${TSAN_OPTIONS:-}"
status=0
# The web tests without those of the browser, which add nothing of the
# controller's threads to what the in-process server tests do.
for tests in "$build"/tests/controller/kivrel_poller_tests \
             "$build"/tests/controller/kivrel_controller_tests \
             "$build"/tests/mqtt/kivrel_mqtt_tests \
             "$build"/tests/modbus_view/kivrel_modbus_view_tests \
             "$build"/tests/control/kivrel_control_tests \
             "$build"/tests/web/kivrel_web_tests \
             "$build"/tests/notify/kivrel_notify_tests \
             "$build"/tests/snmp/kivrel_snmp_tests; do
  name=$(basename "$tests")
  log="$build/$name.log"
  filter="*"
  [ "$name" = kivrel_web_tests ] && filter="-Browser.*:WeekOfHistory.*"
  echo "tsan.sh: $name (log: $log)"
  if "$tests" --gtest_brief=1 --gtest_filter="$filter" > "$log" 2>&1; then
    grep -E '^\[  PASSED  \]' "$log" | sed "s/^/  /"
  else
    status=1
    grep -E -A12 'WARNING: ThreadSanitizer|^\[  FAILED  \]|Failure$' "$log" | head -n 80 >&2
  fi
done
exit "$status"
