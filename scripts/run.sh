#!/usr/bin/env bash
# Installs what is missing, builds what the installation holds in the release tree (not that
# tree's tests and benchmarks), installs it into a folder of the build tree and runs the service
# from there in the foreground (Ctrl-C stops it). Without hardware it plays the installation's
# sample take. Extra arguments go to veltra-cli, e.g. -d <data folder>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTRA_BUILD:-$root/build/release}
prefix=${VELTRA_PREFIX:-$build/veltra}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRA_EXCLUDE=
cmake --build "$build" --target veltra_installation
cmake --install "$build" --prefix "$prefix"

cat <<EOF

Veltra runs from $prefix (Ctrl-C stops it).
  monitor page:  http://127.0.0.1:32080/www/
  Lua console:   $prefix/veltra-cli -c
  data folder:   \$VELTRA_DATA, else ~/Documents/Veltra or ~/Veltra when present,
                 else $prefix/data (its log.json is the service's log)
EOF
exec "$prefix/veltra-cli" -a "$@"
