#!/usr/bin/env bash
# scripts/fuzz-compressed-streams.sh [SECONDS]: builds the compressed-stream
# fuzz target with clang and libFuzzer (ASan + UBSan) into build-fuzz/ and runs
# it for SECONDS (default 120) over build-fuzz/cmpr-corpus, with the inputs of
# faults found before (tests/fuzz/compressed_streams/regressions) as further
# seeds. Crash inputs land in build-fuzz/cmpr-artifacts/. ORU_FUZZ_BUILD
# names another build folder to use, CXX_FUZZ the clang++ to use.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/fuzz-build.sh
secs=${1:-120}
fuzz_configure
cmake --build "$out" -j4 --target compressed_streams_fuzz
mkdir -p "$out/cmpr-corpus" "$out/cmpr-artifacts"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  "$out/tests/fuzz/compressed_streams/compressed_streams_fuzz" "${seed[@]}" -max_total_time="$secs" -max_len=4096 -timeout=20 \
  -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$out/cmpr-artifacts/" \
  "$out/cmpr-corpus" tests/fuzz/compressed_streams/regressions
