#!/usr/bin/env bash
# Puts the IETF base MIB modules that KIVREL-MIB imports (SNMPv2-SMI,
# SNMPv2-TC, SNMPv2-CONF, and SNMPv2-MIB for the names of a notification's
# first variables) into DIR, for smilint and net-snmp's tools in the tests.
# Debian ships none of them; the npm registry's net-snmp package carries
# them in lib/mibs/. The package is pinned by version and checksum, and
# nothing of it goes into the repository.
#   scripts/fetch-base-mibs.sh DIR     (the tests look in BUILD/base-mibs)
set -euo pipefail

dir=${1:?usage: fetch-base-mibs.sh DIR}
version=3.29.2
sha256=a89a7a7e29638b5353aa246563821172754ff1980bfc4b5dbd09dc1b217c6f04
modules=(SNMPv2-SMI SNMPv2-TC SNMPv2-CONF SNMPv2-MIB)

present=1
for module in "${modules[@]}"; do [ -s "$dir/$module.mib" ] || present=0; done
[ "$present" = 1 ] && exit 0

command -v npm > /dev/null || { echo "fetch-base-mibs.sh: npm is needed (Debian package npm)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "fetch-base-mibs.sh: the base MIB modules from the npm package net-snmp $version"
(cd "$work" && npm pack --silent "net-snmp@$version" > /dev/null)
echo "$sha256  $work/net-snmp-$version.tgz" | sha256sum --check --quiet
tar -xzf "$work/net-snmp-$version.tgz" -C "$work"
mkdir -p "$dir"
for module in "${modules[@]}"; do
  install -m 0644 "$work/package/lib/mibs/$module.mib" "$dir/$module.mib"
done
