#!/usr/bin/env bash
# scripts/fuzz-compressed-streams.sh [SECONDS]: builds the compressed-stream
# fuzz target with clang and libFuzzer (ASan + UBSan) into build-fuzz/ and runs
# it for SECONDS (default 120) over build-fuzz/cmpr-corpus, with the inputs of
# faults found before (tests/fuzz/compressed_streams/regressions) as further
# seeds. Crash inputs land in build-fuzz/cmpr-artifacts/. CXX_FUZZ names the
# clang++ to use.
set -euo pipefail
cd "$(dirname "$0")/.."
# FUZZ_SEED, when set, fixes libFuzzer's random seed, so that a run (the
# test script's short ones) takes the same path each time and a finding can be
# drawn again.
seed=()
if [ -n "${FUZZ_SEED:-}" ]; then seed=(-seed="$FUZZ_SEED"); fi
secs=${1:-120}
out=build-fuzz
cxx=${CXX_FUZZ:-clang++}
cc=${CC_FUZZ:-${cxx/clang++/clang}}
cmake -S . -B "$out" -DORU_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$out" -j4 --target compressed_streams_fuzz
mkdir -p "$out/cmpr-corpus" "$out/cmpr-artifacts"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  "$out/tests/fuzz/compressed_streams/compressed_streams_fuzz" "${seed[@]}" -max_total_time="$secs" -max_len=4096 -timeout=20 \
  -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$out/cmpr-artifacts/" \
  "$out/cmpr-corpus" tests/fuzz/compressed_streams/regressions
