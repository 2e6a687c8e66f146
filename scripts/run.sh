#!/usr/bin/env bash
# Installs what is missing, builds the release tree and runs the service in the foreground
# (Ctrl-C stops it). Extra arguments go to veltra-cli, e.g. -d <data folder>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTRA_BUILD:-$root/build/release}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRA_EXCLUDE=
cmake --build "$build"

# The working folder of the service: the minimal start-up script, refreshed on every run, and the
# template user database, copied once (the service copies it on into the data folder).
work="$build/run"
mkdir -p "$work"
cp "$root/scripts/run/bootstrap.lua" "$work/bootstrap.lua"
if [ ! -e "$work/user.db" ]; then
  cp "$build/data/user.db" "$work/user.db"
  chmod 600 "$work/user.db"
fi
exec "$build/cli/veltra-cli" -a -w "$work" "$@"
