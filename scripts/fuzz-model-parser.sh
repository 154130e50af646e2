#!/usr/bin/env bash
# scripts/fuzz-model-parser.sh [SECONDS [JOBS]]: builds the model fuzz target
# with clang and libFuzzer (ASan + UBSan) into build-fuzz/ through the ORU_FUZZ
# option (or into the build ORU_FUZZ_BUILD names: fuzz-build.sh), writes the
# seeds from the model writer and runs the target for
# SECONDS (default 180) over build-fuzz/corpus, with the inputs of faults
# found before (tests/fuzz/model_parser/regressions) as further seeds. Crash inputs land in
# build-fuzz/artifacts/. CXX_FUZZ names the clang++ to use.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/fuzz-build.sh
secs=${1:-180}
jobs=${2:-3}
fuzz_configure
cmake --build "$out" -j"$jobs" --target model_parser_fuzz model_parser_seeds
mkdir -p "$out/corpus" "$out/artifacts"
"$out/tests/fuzz/model_parser/model_parser_seeds" "$out/corpus"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  "$out/tests/fuzz/model_parser/model_parser_fuzz" "${seed[@]}" -max_total_time="$secs" -max_len=16384 -timeout=20 \
  -rss_limit_mb=4096 -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$out/artifacts/" "$out/corpus" \
  tests/fuzz/model_parser/regressions
