#!/usr/bin/env bash
# Installs every Debian 12 package Veltra needs to build, test and run. Idempotent: when all
# packages are present it only checks and returns.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache git gzip clang-format
  clang-14 libclang-rt-14-dev libfuzzer-14-dev lld
  libboost1.81-dev libboost-filesystem1.81-dev libboost-system1.81-dev libboost-date-time1.81-dev
  libhowardhinnant-date-dev zlib1g-dev libsqlite3-dev liblua5.4-dev libmbedtls-dev libssl-dev
  libjsonparser-dev libb64-dev libftdi1-dev libavahi-compat-libdnssd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-websockets chromium curl sqlite3 iproute2 dbus avahi-daemon avahi-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
