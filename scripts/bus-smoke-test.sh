#!/usr/bin/env bash
# Manual smoke test of a bus controller on real hardware (not part of CI: it needs a suit on
# USB and access to the FTDI bridge). Builds tools/bus_smoke with the device layer and runs it;
# the arguments go to the program: [--index N] [--frames N] [--period S] [--channels FLAGS].
#
# VELTRA_FTDI_BACKEND chooses the FTDI backend (a test and demonstration switch): libftdi
# (the default here), sim (the simulated suit, paced in real time) or none.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTRA_SMOKE_BUILD:-$root/build/bus-smoke}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELTRA_BUILD_TESTS=OFF -DVELTRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target bus_smoke
export VELTRA_FTDI_BACKEND=${VELTRA_FTDI_BACKEND:-libftdi}
exec "$build/tools/bus_smoke" "$@"
