#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz/ (clang 16) and runs each for a
# while: ./scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# Default: 60 s for each of http_requests, lsusb_listing, device_actions.
# Each run starts from the committed seeds in fuzz/corpus/TARGET and keeps
# what it learns in build-fuzz/corpus/TARGET; an input that breaks something
# is written to build-fuzz/findings/ and ends the script with a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh --fuzz

seconds="${1:-60}"
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(http_requests lsusb_listing device_actions)
fi

if [[ ! -f build-fuzz/build.ninja ]]; then
  CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DTAVRIX_FUZZ=ON -DTAVRIX_TESTS=OFF >/dev/null
fi
ninja -C build-fuzz --quiet "${targets[@]/#/fuzz_}"

mkdir -p build-fuzz/findings
# The fake stack that finds use after return costs a third of the speed here;
# the unit and black-box tests run with it under the sanitizer build.
export ASAN_OPTIONS="detect_stack_use_after_return=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}"
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/bin/llvm-symbolizer-16}"
for target in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$target"
  log="build-fuzz/$target.log"
  echo "fuzz: $target for $seconds s"
  if ! "build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="build-fuzz/findings/$target-" "build-fuzz/corpus/$target" "fuzz/corpus/$target" \
       >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz: $target found a fault; the input is in build-fuzz/findings/" >&2
    exit 1
  fi
  grep -aE '^stat::(number_of_executed_units|peak_rss_mb)|DONE' "$log" | tail -n 3
done
