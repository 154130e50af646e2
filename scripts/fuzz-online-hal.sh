#!/usr/bin/env bash
# scripts/fuzz-online-hal.sh [SECONDS [JOBS]]: builds the online HAL fuzz
# target with clang and libFuzzer (ASan + UBSan) into build-fuzz/ and runs it
# for SECONDS (default 120) over build-fuzz/hal-corpus, with a few set-ups of
# each layer type (tests/fuzz/online_hal/seeds) and the inputs of faults found
# before (tests/fuzz/online_hal/regressions) as further seeds.
# JOBS parallel fuzzing jobs (default 1). Crash inputs land in
# build-fuzz/hal-artifacts/. ORU_FUZZ_BUILD names another build
# folder to use, CXX_FUZZ the clang++ to use.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/fuzz-build.sh
secs=${1:-120}
jobs=${2:-1}
fuzz_configure
cmake --build "$out" -j4 --target online_hal_fuzz
mkdir -p "$out/hal-corpus" "$out/hal-artifacts" tests/fuzz/online_hal/regressions
fork=()
if [ "$jobs" -gt 1 ]; then fork=(-fork="$jobs" -ignore_crashes=1); fi
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  "$out/tests/fuzz/online_hal/online_hal_fuzz" "${fork[@]}" "${seed[@]}" -max_total_time="$secs" -max_len=8192 -timeout=120 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/hal-artifacts/" \
  "$out/hal-corpus" tests/fuzz/online_hal/seeds tests/fuzz/online_hal/regressions
