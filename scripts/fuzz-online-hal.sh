#!/usr/bin/env bash
# scripts/fuzz-online-hal.sh [SECONDS [JOBS]]: builds the online HAL fuzz
# target with clang and libFuzzer (ASan + UBSan) into build-fuzz/ and runs it
# for SECONDS (default 120) over build-fuzz/hal-corpus, with a few set-ups of
# each layer type (tests/fuzz/online_hal/seeds) and the inputs of faults found
# before (tests/fuzz/online_hal/regressions) as further seeds.
# JOBS parallel fuzzing jobs (default 1). Crash inputs land in
# build-fuzz/hal-artifacts/. CXX_FUZZ names the clang++ to use.
set -euo pipefail
cd "$(dirname "$0")/.."
# FUZZ_SEED, when set, fixes libFuzzer's random seed, so that a run (the
# test script's short ones) takes the same path each time and a finding can be
# drawn again.
seed=()
if [ -n "${FUZZ_SEED:-}" ]; then seed=(-seed="$FUZZ_SEED"); fi
secs=${1:-120}
jobs=${2:-1}
out=build-fuzz
cxx=${CXX_FUZZ:-clang++}
cc=${CC_FUZZ:-${cxx/clang++/clang}}
cmake -S . -B "$out" -DORU_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$out" -j4 --target online_hal_fuzz
mkdir -p "$out/hal-corpus" "$out/hal-artifacts" tests/fuzz/online_hal/regressions
fork=()
if [ "$jobs" -gt 1 ]; then fork=(-fork="$jobs" -ignore_crashes=1); fi
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  "$out/tests/fuzz/online_hal/online_hal_fuzz" "${fork[@]}" "${seed[@]}" -max_total_time="$secs" -max_len=8192 -timeout=120 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/hal-artifacts/" \
  "$out/hal-corpus" tests/fuzz/online_hal/seeds tests/fuzz/online_hal/regressions
