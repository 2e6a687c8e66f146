#!/usr/bin/env bash
# Installs what is missing, builds everything in Debug with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors), and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTRA_TEST_BUILD:-$root/build/test}

"$root/scripts/setup.sh"
# The tree follows .clang-format; a file that does not fails the run before anything builds.
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$root" ls-files -z '*.cpp' '*.hpp' '*.c' '*.h' |
    (cd "$root" && xargs -0 -r clang-format --dry-run --Werror)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVELTRA_SANITIZE=ON -DVELTRA_WERROR=ON -DVELTRA_EXCLUDE=
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export VELTRA_FTDI_BACKEND=${VELTRA_FTDI_BACKEND:-sim}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
