#!/usr/bin/env bash
# The check every change passes, in this order: installs what is missing; fails on a C++ file that
# does not follow .clang-format and on an include up a layer or a cycle between folders; builds
# the tests in Debug with AddressSanitizer and UndefinedBehaviorSanitizer (warnings are errors; no
# benchmarks: they build in the release tree); builds the hub's tests with ThreadSanitizer and
# runs them; then runs the whole suite with CTest: every test program, each fuzz target over its
# seeds (fuzz/corpus/TARGET, through the sanitized entry points; scripts/fuzz.sh fuzzes with
# libFuzzer by hand), the addon's tests and the acceptance cases against the installed program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTRA_TEST_BUILD:-$root/build/test}
# Two entries per core: many of them wait on threads, peers and timers more than they compute.
jobs=${VELTRA_TEST_JOBS:-$(($(nproc) * 2))}

"$root/scripts/setup.sh"
# The tree follows .clang-format; a file that does not fails the run before anything builds.
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$root" ls-files -z '*.cpp' '*.hpp' '*.c' '*.h' |
    (cd "$root" && xargs -0 -r clang-format --dry-run --Werror)
fi
python3 "$root/scripts/check-layers.py" "$root" # no include up a layer, no cycle between folders
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVELTRA_SANITIZE=ON -DVELTRA_WERROR=ON -DVELTRA_BUILD_BENCH=OFF -DVELTRA_EXCLUDE=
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
ctest --test-dir "$build" --output-on-failure -j "$jobs"
