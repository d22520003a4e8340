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

source "$(dirname "$0")/installed_run.sh"

echo "building the package in $build"
"$source_dir/scripts/package.sh" "$build" | tee "$work/package.out"
deb=$(tail -n 1 "$work/package.out")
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
for library in libmodbus5 libsqlite3-0 libjsoncpp25 libsystemd0 init-system-helpers; do
  dpkg-deb -f "$deb" Depends | grep -q "$library" || fail "Depends lacks $library"
done
dpkg-deb -f "$deb" Recommends | grep -q libnss-systemd || fail "Recommends lacks libnss-systemd"

echo "lintian"
lintian_out=$(lintian --display-info "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[ -n "$lintian_out" ] && echo "$lintian_out"
grep -q '^E: ' <<< "$lintian_out" && fail "lintian reports errors"
# Built with Debian's hardening flags and stripped as Debian's helpers strip.
grep -E 'hardening-|binary-has-unneeded-section|unstripped-binary' <<< "$lintian_out" &&
  fail "lintian: not built or stripped as a Debian package is"

root="$work/root"
dpkg-deb -x "$deb" "$root"

echo "systemd-analyze verify"
# The unit's dependencies come from this machine's units, beside it in the
# root, and the shell its reload runs (essential on Debian) from its /bin.
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
mkdir -p "$root/bin"
cp -L /bin/sh "$root/bin/sh"
verify_out=$(systemd-analyze verify --man=no --root="$root" kivrel-host.service 2>&1) ||
  fail "systemd-analyze verify refuses the unit"
[ -n "$verify_out" ] && fail "systemd-analyze verify says: $verify_out"

echo "manual pages"
for page in kivrel-host kivrel-sim; do
  MANWIDTH=80 man -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 | grep -q "^NAME" ||
    fail "the installed $page(1) does not render"
done

# The fortified calls of libc, from -D_FORTIFY_SOURCE.
objdump -T "$root/usr/bin/kivrel-host" | grep '__[a-z_]*_chk$' > /dev/null ||
  fail "kivrel-host calls no fortified function: built without dpkg-buildflags' CPPFLAGS?"

echo "polling the unpacked simulator with the unpacked controller"
poll_installed "$root/usr/bin" "$root/etc/kivrel"
finish "the package is sound"
