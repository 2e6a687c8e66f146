#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in a build tree of their own and runs them from
# their seeds (fuzz/corpus/TARGET).
#   scripts/fuzz.sh                  every target for VELTRA_FUZZ_SECONDS seconds (default 3)
#   scripts/fuzz.sh TARGET SECONDS   one target for longer, e.g. scripts/fuzz.sh http_request 1800
# What a run learns stays in BUILD/corpus/TARGET (the seeds are left as they are). A crash, a
# sanitizer report, a leak or an input that takes over a second fails the run; the input is kept
# in BUILD/findings/TARGET/ and the run's output in BUILD/logs/TARGET.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTRA_FUZZ_BUILD:-$root/build/fuzz}

if [ $# -eq 0 ]; then
  seconds=${VELTRA_FUZZ_SECONDS:-3}
  targets=()
  for source in "$root"/fuzz/*/*.cpp; do
    name=$(basename "$source" .cpp)
    # Files of fuzz/common are helpers, not targets.
    [ "$(basename "$(dirname "$source")")" = common ] || targets+=("$name")
  done
elif [ $# -eq 2 ]; then
  targets=("$1")
  seconds=$2
else
  echo "usage: $0 [TARGET SECONDS]" >&2
  exit 2
fi

# -O1 keeps assertions and sanitizer reports readable while running the code several times faster
# than -O0, which is what decides how much of the input space a run reaches.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELTRA_FUZZ=ON -DVELTRA_BUILD_TESTS=OFF -DVELTRA_BUILD_BENCH=OFF -DVELTRA_EXCLUDE= >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  findings=$build/findings/$target
  log=$build/logs/$target.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$root/fuzz/corpus/$target" \
    >"$log" 2>&1; then
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
    echo "fuzz_$target: ${runs:-?} inputs in ${seconds} s, nothing found"
  else
    tail -n 80 "$log"
    echo "fuzz_$target: FAILED; the input is in $findings/, the output in $log"
    failed=1
  fi
done
exit "$failed"
