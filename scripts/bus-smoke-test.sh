#!/usr/bin/env bash
# Manual smoke test of a bus controller on real hardware (not part of CI: it needs a suit on
# USB and access to the FTDI bridge). Builds the core, compiles tools/bus_smoke and runs it;
# the arguments go to the program: [--index N] [--frames N] [--period S] [--channels FLAGS].
#
# VELTRA_FTDI_BACKEND chooses the FTDI backend (a test and demonstration switch): libftdi
# (the default here), sim (the simulated suit, paced in real time) or none.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTRA_SMOKE_BUILD:-$root/build/bus-smoke}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELTRA_BUILD_TESTS=OFF -DVELTRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target veltra_core
g++ -std=c++20 -O2 -I "$root/core" "$root/tools/bus_smoke/bus_smoke.cpp" \
  "$build/core/libveltra_core.a" $(pkg-config --libs libftdi1) -lsqlite3 -lz -pthread -ldl \
  -o "$build/bus_smoke"
export VELTRA_FTDI_BACKEND=${VELTRA_FTDI_BACKEND:-libftdi}
exec "$build/bus_smoke" "$@"
