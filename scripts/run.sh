#!/usr/bin/env bash
# Installs what is missing, builds the release tree and runs the service.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTRA_BUILD:-$root/build/release}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRA_EXCLUDE=
cmake --build "$build"

if [ -x "$build/cli/veltra-cli" ]; then
  exec "$build/cli/veltra-cli" -a "$@"
fi
cat <<TXT
Built the core library and its tests and benchmarks in $build.
The command-line program veltra-cli does not exist yet; once it does, this command runs
  $build/cli/veltra-cli -a $*
(the service with the installation's start-up script "bootstrap.lua").
Benchmarks: $build/bench/bench_*
TXT
