#!/usr/bin/env bash
# The Debian package: built by scripts/package.sh, inspected, checked by
# lintian, its service unit verified by systemd-analyze, and unpacked into a
# temporary root where the unpacked kivrel-host polls the unpacked kivrel-sim
# with the plug-in and rule files found where the package put them.
#   package_test.sh SOURCE_FOLDER PACKAGE_BUILD_FOLDER VERSION
set -euo pipefail
source_dir=$1
build=$2
version=$3

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kivrel-package-test.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "building the package in $build"
deb=$("$source_dir/scripts/package.sh" "$build" | tail -n 1)
[ -f "$deb" ] || { echo "FAILED: no package built" >&2; exit 1; }

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
echo "inspecting $(basename "$deb")"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
expected_files=(
  ./usr/bin/kivrel-host
  ./usr/bin/kivrel-sim
  "./usr/lib/$multiarch/kivrel/kivrel.so"
  ./usr/share/man/man1/kivrel-host.1.gz
  ./usr/share/man/man1/kivrel-sim.1.gz
  ./lib/systemd/system/kivrel-host.service
  ./etc/kivrel/units.json
  ./etc/kivrel/kivrel.json
  ./etc/kivrel/ini/unicom/kivrel.yaml
  ./usr/share/doc/kivrel/copyright
  ./usr/share/doc/kivrel/changelog.gz
  ./usr/share/doc/kivrel/examples/units.json
  ./usr/share/doc/kivrel/examples/kivrel.json
  ./usr/share/doc/kivrel/examples/ini/unicom/kivrel.yaml
  ./usr/share/doc/kivrel/examples/scenarios/filter-alarm.json
)
for file in "${expected_files[@]}"; do
  grep -qxF "$file" <<< "$contents" || fail "the package lacks $file"
done
grep -q '^\./usr/local/' <<< "$contents" && fail "the package installs under /usr/local"

control="$work/control"
dpkg-deb -e "$deb" "$control"
for conffile in /etc/kivrel/units.json /etc/kivrel/kivrel.json /etc/kivrel/ini/unicom/kivrel.yaml; do
  grep -qxF "$conffile" "$control/conffiles" || fail "$conffile is not a conffile"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version), not $version"
for library in libmodbus5 libsqlite3-0 libjsoncpp25 libsystemd0; do
  dpkg-deb -f "$deb" Depends | grep -q "$library" || fail "Depends lacks $library"
done

echo "lintian"
lintian_out=$(lintian "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[ -n "$lintian_out" ] && echo "$lintian_out"
grep -q '^E: ' <<< "$lintian_out" && fail "lintian reports errors"

root="$work/root"
dpkg-deb -x "$deb" "$root"

echo "systemd-analyze verify"
# The unit's dependencies come from this machine's units, beside it in the root.
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
verify_out=$(systemd-analyze verify --man=no --root="$root" kivrel-host.service 2>&1) ||
  fail "systemd-analyze verify refuses the unit"
[ -n "$verify_out" ] && fail "systemd-analyze verify says: $verify_out"

echo "manual pages"
for page in kivrel-host kivrel-sim; do
  MANWIDTH=80 man -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 | grep -q "^NAME" ||
    fail "the installed $page(1) does not render"
done

echo "polling the unpacked simulator with the unpacked controller"
run="$work/run"
mkdir -p "$run"
"$root/usr/bin/kivrel-sim" --tcp 127.0.0.1:0 > "$run/sim.out" 2> "$run/sim.err" &
sim_pid=$!
address=""
for _ in $(seq 100); do
  address=$(head -n 1 "$run/sim.out")
  [ -n "$address" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$address" ] || { cat "$run/sim.err" >&2; echo "FAILED: the simulator did not start" >&2; exit 1; }
status=0
(cd "$run" && "$root/usr/bin/kivrel-host" --tcp "$address" --cycles 2 --interval 0 \
   --rules-dir "$root/etc/kivrel" --config "$root/etc/kivrel/kivrel.json" \
   --snapshot snapshot.json --history history.db > device.log 2> controller.log) || status=$?
[ "$status" -eq 0 ] || fail "the controller ended with status $status: $(cat "$run/controller.log")"
grep -q "parse ini/yaml filename:./ini/unicom/kivrel.yaml" "$run/device.log" ||
  fail "the device did not read the installed rule file"
grep -q "unit 1: cycle 2 done" "$run/controller.log" || fail "no second cycle: $(cat "$run/controller.log")"
[ -s "$run/snapshot.json" ] || fail "no snapshot written"
blocks=$("$root/usr/bin/kivrel-host" history "$run/history.db" --json | grep -c '"kind":"block"' || true)
[ "$blocks" -eq 2 ] || fail "the history holds $blocks blocks, not 2"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "the package is sound"
