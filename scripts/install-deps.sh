#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with.
# Idempotent and non-interactive: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format
  libjsoncpp-dev libyaml-cpp-dev libboost-dev libboost-date-time-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libmodbus-dev libsqlite3-dev libmosquitto-dev libsystemd-dev mosquitto mosquitto-clients openssl
  dpkg-dev file lintian man-db systemd
  python3 mbpoll python3-pymodbus python3-serial python3-serial-asyncio socat
  clang libclang-rt-14-dev libfuzzer-14-dev
  libcpp-httplib-dev chromium fonts-wqy-zenhei
  libkainjow-mustache-dev libcli11-dev libcurl4-openssl-dev libssl-dev
  snmpd snmptrapd snmp libsnmp-dev smitools
  prometheus python3-aiosmtpd python3-paho-mqtt
  mmdebstrap systemd-container
)
# npm fetches the base MIB modules for the tests; a machine may have it from
# another build of Node.js than Debian's.
command -v npm > /dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
