#!/usr/bin/env bash
# The package as a service under a real systemd: a minimal Debian 12 root
# made by mmdebstrap from Debian's archive (kept in CACHE_FOLDER between runs)
# is booted with systemd-nspawn on a network of its own; the package is
# installed in it, the units file pointed at a simulated unit in the
# container, and the service checked through start, crashes, a hung process,
# the journal, the control socket, a reload that adds a unit, an upgrade, a
# removal and a purge.
#   systemd_test.sh PACKAGE_BUILD_FOLDER CACHE_FOLDER
# The package is the one the package test built in PACKAGE_BUILD_FOLDER.
# Exits 77 (skipped) where no container can be started here.
set -euo pipefail
deb=$(ls "$1"/kivrel_*.deb 2>/dev/null | head -n 1 || true)
cache=$2

started=$SECONDS
step() { echo "systemd test: $* (at $((SECONDS - started)) s)"; }
skip() {
  echo "SKIPPED: $*"
  exit 77
}
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

[ "$(id -u)" -eq 0 ] || skip "containers need root; run as root to test the service under systemd"
for tool in mmdebstrap systemd-nspawn nsenter; do
  command -v "$tool" > /dev/null || skip "no $tool here (scripts/install-deps.sh installs it)"
done
[ -f "$deb" ] || { echo "FAILED: no package in $1" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kivrel-systemd-test.XXXXXX")
nspawn_pid=""
leader=""
cleanup() {
  local status=$?
  if [ -n "$leader" ] && { [ "$status" -ne 0 ] || [ "$failures" -ne 0 ]; }; then
    local journal="$cache/journal-of-the-last-failure.txt"
    in_container journalctl -q -o short-monotonic > "$journal" 2>&1 || true
    echo "the container's warnings (its whole journal is in $journal):" >&2
    in_container journalctl -q -o short-monotonic -p warning | tail -n 40 >&2 || true
  fi
  if [ -n "$nspawn_pid" ]; then
    # nspawn shuts the container down on SIGTERM; a second signal after
    # half a minute ends a container that does not.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 60); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.5
    done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The root holds what the package depends on and recommends, so that it
# installs with dpkg alone, without a network. Its name says what it holds:
# a package with other dependencies gets a root of its own.
package_names() {
  dpkg-deb -f "$deb" "$1" | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g' | grep -v '^$' || true
}
includes=$( (echo systemd systemd-sysv dbus; package_names Depends; package_names Recommends) |
  tr ' ' '\n' | sort -u | paste -sd, -)
root_name="bookworm-minbase-$(echo "$includes" | sha256sum | cut -c1-16)"
pristine="$cache/$root_name"
if [ ! -d "$pristine" ]; then
  mkdir -p "$cache"
  step "making a Debian 12 root in $pristine with mmdebstrap (about two minutes, once)"
  partial=$(mktemp -d "$cache/partial.XXXXXX")
  # A root left by an interrupted run, or made for other dependencies, goes.
  find "$cache" -mindepth 1 -maxdepth 1 -name 'bookworm-*' -exec rm -rf {} +
  if ! mmdebstrap --variant=minbase --mode=root --include="$includes" bookworm "$partial" \
       http://deb.debian.org/debian > "$cache/mmdebstrap.log" 2>&1; then
    rm -rf "$partial"
    tail -n 5 "$cache/mmdebstrap.log"
    skip "mmdebstrap could not make a root from Debian's archive (log: $cache/mmdebstrap.log)"
  fi
  mv "$partial" "$pristine"
fi

step "copying the root"
root="$work/root"
cp -a "$pristine" "$root"
upgrade="$work/upgrade"
# The same package under a newer version: its files are new files, so the
# running program is the old one until the service restarts.
dpkg-deb -R "$deb" "$upgrade"
version=$(dpkg-deb -f "$deb" Version)
new_version="$version+1"
sed -i "s/^Version: .*/Version: $new_version/" "$upgrade/DEBIAN/control"
dpkg-deb --root-owner-group -b "$upgrade" "$root/var/tmp/kivrel-upgrade.deb" > /dev/null
cp "$deb" "$root/var/tmp/kivrel.deb"

machine="kivrel-test-$$"
if ! systemd-nspawn --register=no --keep-unit --private-network --quiet --machine="$machine" \
     -D "$root" /bin/true > "$work/probe.log" 2>&1; then
  skip "systemd-nspawn cannot start a container here: $(head -n 1 "$work/probe.log")"
fi

step "booting it with systemd-nspawn"
systemd-nspawn --register=no --keep-unit --private-network --quiet --machine="$machine" \
  -D "$root" -b < /dev/null > "$work/console.log" 2>&1 &
nspawn_pid=$!
# Commands run in the container's namespaces, as its root.
in_container() {
  nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
for _ in $(seq 100); do
  # nspawn's child: the container's systemd.
  leader=$(cat /proc/"$nspawn_pid"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -m 1 . || true)
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
  leader=""
  sleep 0.2
done
[ -n "$leader" ] || { cat "$work/console.log"; echo "FAILED: the container did not boot" >&2; exit 1; }
# systemctl answers once systemd made its socket.
for _ in $(seq 100); do
  in_container test -S /run/systemd/private && break
  sleep 0.2
done
state=$(in_container timeout 60 systemctl is-system-running --wait || true)
[ "$state" = running ] || fail "the container's system is $state: $(in_container systemctl --failed --no-legend)"

# wait_for SECONDS WHAT COMMAND...: until the command succeeds; what follows
# needs it, so the test ends if it does not.
wait_for() {
  local seconds=$1 what=$2 from=$SECONDS
  shift 2
  until "$@" > /dev/null 2>&1; do
    if [ $((SECONDS - from)) -ge "$seconds" ]; then
      fail "no $what within $seconds s"
      exit 1
    fi
    sleep 0.5
  done
}
# Where a pipe ends in grep, grep reads to the end (no -q): with pipefail, a
# writer cut off by an early exit would fail the pipe.
service() { in_container systemctl show -p "$1" --value kivrel-host; }
status_is() { [ "$(service StatusText)" = "$1" ]; }
main_pid_is_not() { local pid; pid=$(service MainPID); [ "$pid" != 0 ] && [ "$pid" != "$1" ]; }
cycles_completed() {
  in_container cat /run/kivrel/status.json 2>/dev/null | grep -o '"cycles_completed" *: *[0-9]*' |
    grep -o '[0-9]*$' || echo 0
}
cycles_done() { [ "$(cycles_completed)" -ge "$1" ]; }
journal_cursor() { in_container journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p'; }
warnings() { in_container journalctl -q -u kivrel-host -p warning -o cat "$@"; }
journal_has() { in_container journalctl -q -u kivrel-host -o cat | grep -F "$1" > /dev/null; }

step "installing $(basename "$deb")"
in_container dpkg -i /var/tmp/kivrel.deb > "$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; echo "FAILED: the package does not install" >&2; exit 1; }
in_container systemctl is-enabled kivrel-host > /dev/null 2>&1 &&
  fail "the service is enabled before the integrator enabled it"
cat > "$root/etc/kivrel/units.json" <<'EOF'
{
  "rules_dir": "/etc/kivrel",
  "units": [
    {"device_id": 1, "tcp": "127.0.0.1:1502", "config": "/etc/kivrel/kivrel.json",
     "snapshot": "/run/kivrel/unit-1.json"}
  ]
}
EOF
# The watchdog's period, short for the test; the pings are the program's.
mkdir -p "$root/etc/systemd/system/kivrel-host.service.d"
printf '[Service]\nWatchdogSec=6s\n' > "$root/etc/systemd/system/kivrel-host.service.d/watchdog.conf"
in_container systemctl daemon-reload

step "enabling and starting the service before its unit answers"
in_container systemctl enable --now kivrel-host > /dev/null 2>&1 || fail "the service does not start"
# Ready, and so active, while its unit has not answered yet: the start does
# not wait for the first cycle.
[ "$(in_container systemctl is-active kivrel-host)" = active ] ||
  fail "the service is not active without its unit"
[ "$(cycles_completed)" = 0 ] || fail "a cycle completed without a unit to poll"

# simulator NAME PORT [OPTION...]
simulator() {
  in_container systemd-run --quiet --unit="$1" -p DynamicUser=yes /usr/bin/kivrel-sim \
    --tcp "127.0.0.1:$2" "${@:3}"
}
step "starting a simulated unit in the container"
simulator kivrel-sim-healthy 1502
wait_for 60 "first cycle" cycles_done 1
wait_for 30 "\"1 unit online, 0 offline\" (status: $(service StatusText))" \
  status_is "1 unit online, 0 offline"

step "a healthy minute"
healthy_from=$(journal_cursor)
for _ in 1 2 3 4; do
  sleep 15
  step "  $(service StatusText)"
done
healthy_warnings=$(warnings --after-cursor="$healthy_from")
[ -z "$healthy_warnings" ] || fail "warnings in a healthy minute: $healthy_warnings"

step "the filter alarm scenario"
in_container systemctl stop kivrel-sim-healthy
simulator kivrel-sim-scenario 1502 --scenario /usr/share/doc/kivrel/examples/scenarios/filter-alarm.json
wait_for 10 "simulated unit with the scenario" in_container systemctl is-active kivrel-sim-scenario
alarm_raised() { warnings -p warning..warning | grep "alarm raised:" > /dev/null; }
wait_for 60 "alarm raised at priority 4 (warning)" alarm_raised
alarm=$(warnings -p warning..warning | grep -m 1 "alarm raised:" | sed 's/.*alarm raised: //')
step "  raised: $alarm"
# Time for the alarm to reach the history, as a crash would find it.
sleep 3

# signal_and_wait_for_restart SIGNAL WHAT SECONDS: the main process gets
# SIGNAL; systemd starts a new one within SECONDS and counts a restart.
signal_and_wait_for_restart() {
  local signal=$1 what=$2 seconds=$3 pid restarts
  pid=$(service MainPID)
  restarts=$(service NRestarts)
  in_container sh -c 'kill -s "$1" "$2"' sh "$signal" "$pid"
  wait_for "$seconds" "restart after $what" main_pid_is_not "$pid"
  wait_for 30 "active service after $what" in_container systemctl is-active kivrel-host
  [ "$(service NRestarts)" -gt "$restarts" ] || fail "systemd counted no restart after $what"
}

step "kill -9 of the main process"
signal_and_wait_for_restart KILL "kill -9" 30
wait_for 30 "alarm restored from the history" journal_has "still active: ${alarm%% *}"
sleep 3
history_out=$(in_container kivrel-host history /var/lib/kivrel/history.db 2>&1) ||
  fail "kivrel-host history of the service's history: $history_out"
raised=$(in_container journalctl -q -u kivrel-host -o cat | grep -cF "alarm raised: $alarm" || true)
[ "$raised" -eq 1 ] || fail "the alarm was raised $raised times, not once"

step "a hung process (SIGSTOP) and the watchdog"
signal_and_wait_for_restart STOP "the watchdog's timeout" 60
journal_has "Watchdog timeout" || fail "the journal holds no watchdog timeout"
wait_for 60 "\"1 unit online, 0 offline\" after the watchdog" status_is "1 unit online, 0 offline"

step "kivrel-host ctl"
ctl_out=$(in_container runuser -u kivrel-host -- kivrel-host ctl status 2>&1) ||
  fail "ctl status as the service's user: $ctl_out"
grep -q "^unit 1: online" <<< "$ctl_out" || fail "ctl status says: $ctl_out"
root_status=0
root_out=$(in_container kivrel-host ctl status 2>&1) || root_status=$?
# Refused as a request the controller refuses: status 2.
[ "$root_status" -eq 2 ] && grep -q "not allowed" <<< "$root_out" ||
  fail "ctl status as root ended with $root_status: $root_out"
warnings | grep "control socket: refused a client of user 0" > /dev/null ||
  fail "no warning of the refused root"

step "systemctl reload with a second unit in the units file"
pid=$(service MainPID)
simulator kivrel-sim-second 1503
cat > "$root/etc/kivrel/units.json" <<'EOF'
{
  "rules_dir": "/etc/kivrel",
  "units": [
    {"device_id": 1, "tcp": "127.0.0.1:1502", "config": "/etc/kivrel/kivrel.json",
     "snapshot": "/run/kivrel/unit-1.json"},
    {"device_id": 2, "tcp": "127.0.0.1:1503", "config": "/etc/kivrel/kivrel.json",
     "snapshot": "/run/kivrel/unit-2.json"}
  ]
}
EOF
reload_out=$(in_container timeout 60 systemctl reload kivrel-host 2>&1) ||
  fail "systemctl reload: $reload_out"
wait_for 60 "\"2 units online, 0 offline\" after the reload (status: $(service StatusText))" \
  status_is "2 units online, 0 offline"
[ "$(service MainPID)" = "$pid" ] || fail "the reload restarted the service"
journal_has "1 added, 0 removed, 0 changed, 1 unchanged" || fail "the journal holds no reload"


step "upgrading to $new_version"
pid=$(service MainPID)
in_container dpkg -i /var/tmp/kivrel-upgrade.deb > "$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "the upgrade does not install"; }
wait_for 30 "restart after the upgrade" main_pid_is_not "$pid"
new_pid=$(service MainPID)
exe=$(in_container readlink "/proc/$new_pid/exe" || true)
[ "$exe" = /usr/bin/kivrel-host ] || fail "after the upgrade the service runs $exe"
[ "$(in_container systemctl is-enabled kivrel-host 2>&1)" = enabled ] ||
  fail "the upgrade left the service $(in_container systemctl is-enabled kivrel-host 2>&1)"

step "removing the package"
in_container dpkg --remove kivrel > "$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "the package is not removed"; }
running() { in_container sh -c 'grep -lx kivrel-host /proc/[0-9]*/comm' > /dev/null 2>&1; }
running && fail "kivrel-host still runs after the removal"
[ -f "$root/var/lib/private/kivrel/history.db" ] || fail "the removal deleted the history"

step "purging it"
in_container dpkg --purge kivrel > "$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "the package is not purged"; }
link=/etc/systemd/system/multi-user.target.wants/kivrel-host.service
[ -e "$root$link" ] || [ -L "$root$link" ] && fail "the purge left $link"
for gone in /etc/kivrel /var/lib/kivrel /var/lib/private/kivrel; do
  [ -e "$root$gone" ] || [ -L "$root$gone" ] && fail "the purge left $gone"
done
enabled=$(in_container systemctl is-enabled kivrel-host 2>&1 || true)
[ "$enabled" = enabled ] && fail "the service is still enabled after the purge"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
step "the service runs, restarts, upgrades and goes as it should"
