#!/usr/bin/env bash
# scripts/fuzz-model-parser.sh [SECONDS [JOBS]]: builds the model fuzz target
# with clang and libFuzzer (ASan + UBSan) into build-fuzz/ through the ORU_FUZZ
# option, writes the seeds from the model writer and runs the target for
# SECONDS (default 180) over build-fuzz/corpus, with the inputs of faults
# found before (tests/fuzz/model_parser/regressions) as further seeds. Crash inputs land in
# build-fuzz/artifacts/. CXX_FUZZ names the clang++ to use.
set -euo pipefail
cd "$(dirname "$0")/.."
# FUZZ_SEED, when set, fixes libFuzzer's random seed, so that a run (the
# test script's short ones) takes the same path each time and a finding can be
# drawn again.
seed=()
if [ -n "${FUZZ_SEED:-}" ]; then seed=(-seed="$FUZZ_SEED"); fi
secs=${1:-180}
jobs=${2:-3}
out=build-fuzz
cxx=${CXX_FUZZ:-clang++}
cc=${CC_FUZZ:-${cxx/clang++/clang}}
cmake -S . -B "$out" -DORU_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$out" -j"$jobs" --target model_parser_fuzz model_parser_seeds
mkdir -p "$out/corpus" "$out/artifacts"
"$out/tests/fuzz/model_parser/model_parser_seeds" "$out/corpus"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  "$out/tests/fuzz/model_parser/model_parser_fuzz" "${seed[@]}" -max_total_time="$secs" -max_len=16384 -timeout=20 \
  -rss_limit_mb=4096 -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$out/artifacts/" "$out/corpus" \
  tests/fuzz/model_parser/regressions
