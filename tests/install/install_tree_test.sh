#!/usr/bin/env bash
# `cmake --install` into a fresh prefix: every file lands below it, where the
# layout says, and the installed kivrel-host polls the installed kivrel-sim
# with the plug-in it finds by itself and the installed rule file.
#   install_tree_test.sh BUILD_FOLDER
set -euo pipefail
build=$1
source "$(dirname "$0")/installed_run.sh"

prefix="$work/prefix"
manifest="$work/manifest"
cmake --install "$build" --prefix "$prefix" > /dev/null
# The manifest cmake writes in the build folder, read at once: other runs
# may write it again.
cp "$build/install_manifest.txt" "$manifest"
outside=$(grep -v "^$prefix/" "$manifest" || true)
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

expected_files=(
  bin/kivrel-host
  bin/kivrel-sim
  lib/kivrel/kivrel.so
  share/man/man1/kivrel-host.1.gz
  share/man/man1/kivrel-sim.1.gz
  share/snmp/mibs/KIVREL-MIB.txt
  lib/systemd/system/kivrel-host.service
  etc/kivrel/units.json
  etc/kivrel/ini/unicom/kivrel.yaml
  share/doc/kivrel/examples/units.json
)
for file in "${expected_files[@]}"; do
  [ -f "$prefix/$file" ] || fail "no $file below the prefix"
done

poll_installed "$prefix/bin" "$prefix/etc/kivrel"
finish "the installed tree is sound"
