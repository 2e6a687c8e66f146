#!/usr/bin/env bash
# Installs what is missing, builds everything in Debug with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors), runs every test, then runs every fuzz target
# for a few seconds from its seeds (a clang build of its own, scripts/fuzz.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTRA_TEST_BUILD:-$root/build/test}

"$root/scripts/setup.sh"
# The tree follows .clang-format; a file that does not fails the run before anything builds.
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$root" ls-files -z '*.cpp' '*.hpp' '*.c' '*.h' |
    (cd "$root" && xargs -0 -r clang-format --dry-run --Werror)
fi
python3 "$root/scripts/check-layers.py" "$root" # no include up a layer, no cycle between folders
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVELTRA_SANITIZE=ON -DVELTRA_WERROR=ON -DVELTRA_EXCLUDE=
cmake --build "$build"
# The hub is where reader threads, services and the core thread meet: its tests run a second time
# under ThreadSanitizer (a build of that one program and the layers below it).
tsan_build=${VELTRA_TSAN_BUILD:-$root/build/tsan}
cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVELTRA_TSAN=ON -DVELTRA_WERROR=ON -DVELTRA_BUILD_BENCH=OFF -DVELTRA_EXCLUDE=
cmake --build "$tsan_build" --target test_shared_data
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} VELTRA_FTDI_BACKEND=sim \
  "$tsan_build/tests/test_shared_data" --gtest_brief=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export VELTRA_FTDI_BACKEND=${VELTRA_FTDI_BACKEND:-sim}
# A fuzz target that fails fails the run, after the suite has run and said its last word.
fuzz_status=0
"$root/scripts/fuzz.sh" || fuzz_status=$?
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
exit "$fuzz_status"
