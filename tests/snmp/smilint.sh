#!/usr/bin/env bash
# smilint at level 4 on a MIB module, with the base modules of BASE_DIR and
# net-snmp's own (for netSnmpPlaypen): any error or warning fails, as does a
# module it cannot find.
#   smilint.sh SMILINT BASE_DIR MODULE_FILE
set -euo pipefail
smilint=$1 base=$2 module=$3
for needed in SNMPv2-SMI SNMPv2-TC SNMPv2-CONF; do
  if [ ! -s "$base/$needed.mib" ]; then
    echo "no $base/$needed.mib: run scripts/fetch-base-mibs.sh $base" >&2
    exit 1
  fi
done
report=$(SMIPATH="$base:/usr/share/snmp/mibs" "$smilint" -c /dev/null -l 4 -s "$module" 2>&1)
if [ -n "$report" ]; then
  echo "$report" >&2
  exit 1
fi
echo "smilint -l 4: $module has no errors or warnings"
