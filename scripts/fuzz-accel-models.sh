#!/usr/bin/env bash
# scripts/fuzz-accel-models.sh [SECONDS [JOBS]]: builds the accelerator fuzz
# target with clang and libFuzzer (ASan + UBSan) into build-fuzz/, seeds its
# corpus (build-fuzz/accel-seeds) with the bundled models, the model writer's
# parser seeds and the seed capture's models (the legacy tests' models of every
# layer type the adaptor translates, precompiled single-op models of every op
# form), and runs it for SECONDS (default 180) over build-fuzz/accel-corpus,
# with the inputs of faults found before (tests/fuzz/accel_models/regressions)
# as further seeds, and in runs of 300 seconds or more every model of the
# shared reproducer folder (REPRO_DIR, default ../shared/repro, when present;
# .oru.gz unpacked). JOBS parallel fuzzing jobs (default 1). Crash inputs land
# in build-fuzz/accel-artifacts/. ORU_FUZZ_BUILD names another
# build folder to use, CXX_FUZZ the clang++. An input
# may ask the simulated cores for minutes of work (a pooling node over a large
# image runs about a minute in this instrumented build): only an input that
# runs past 300 seconds counts as hanging.
#
# scripts/fuzz-accel-models.sh --expect-findings FILE...: builds the target
# and runs its body once over each FILE (no fuzzing); prints each file's
# verdict and fails unless every file is a finding. It shows that the checks
# see the fault a model file carries (a model that returns 0 with an output
# it never wholly wrote, say).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/fuzz-build.sh
if [ "${1:-}" = "--expect-findings" ]; then
  shift
  [ "$#" -gt 0 ] || { echo "usage: $0 --expect-findings FILE..." >&2; exit 2; }
  fuzz_configure
  cmake --build "$out" -j4 --target accel_models_fuzz
  missed=0
  for f in "$@"; do
    log="$out/accel-expect-$(basename "$f").log"
    if ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} "$out/tests/fuzz/accel_models/accel_models_fuzz" \
         -timeout=300 -rss_limit_mb=4096 "$f" >"$log" 2>&1; then
      echo "no finding: $f"
      missed=$((missed + 1))
    else
      why=$(grep -m1 -E 'never written|instances of the same model|model byte [0-9]+ changed|host twin|another instance|refused alone' "$log" ||
            grep -m1 'ERROR: ' "$log" || echo "see $log")
      echo "finding: $f: $why"
    fi
  done
  [ "$missed" -eq 0 ]
  exit
fi
secs=${1:-180}
jobs=${2:-1}
fuzz_configure
cmake --build "$out" -j4 --target accel_models_fuzz model_parser_seeds capture_seeds
mkdir -p tests/fuzz/accel_models/regressions "$out/accel-corpus" "$out/accel-artifacts"
# A short run takes the short seed set: every seed runs once (about a tenth of
# a second each) before fuzzing starts. The capture runs the legacy tests
# (minutes for the whole set); its seeds are kept, and taken again by the
# next run of the same kind, while the capture program is unchanged.
short=()
kind=full
if [ "$secs" -lt 300 ]; then short=(--short); kind=short; fi
capture="$out/tests/fuzz/accel_models/capture_seeds"
stamp="$out/accel-seeds/.captured-$kind"
if [ -f "$stamp" ] && [ "$stamp" -nt "$capture" ] && [ "$stamp" -nt "$out/tests/fuzz/model_parser/model_parser_seeds" ]; then
  echo "seeds of the last $kind capture kept: $(tail -n 1 "$out/accel-capture.log")"
else
  rm -rf "$out/accel-seeds"
  mkdir -p "$out/accel-seeds"
  "$out/tests/fuzz/model_parser/model_parser_seeds" "$out/accel-seeds" >/dev/null
  "$capture" "$out/accel-seeds" "${short[@]}" --gtest_brief=1 >"$out/accel-capture.log" 2>&1 ||
    { echo "seed capture failed: see $out/accel-capture.log" >&2; exit 1; }
  tail -n 1 "$out/accel-capture.log"
  touch "$stamp"
fi
rm -f "$out"/accel-seeds/repro-*
cp models/*.oru "$out/accel-seeds/"
# The shared reproducer models (every .oru, .oru.gz unpacked) when the folder
# is there (REPRO_DIR, by default ../shared/repro beside the checkout), in
# long runs only (some take seconds each).
repro=${REPRO_DIR:-../shared/repro}
if [ "$secs" -ge 300 ] && [ -d "$repro" ]; then
  n=0
  while IFS= read -r -d '' f; do
    name=repro-$(echo "$f" | tr '/' '_')
    case "$f" in
      *.gz) gzip -dc "$f" >"$out/accel-seeds/${name%.gz}" ;;
      *) cp "$f" "$out/accel-seeds/$name" ;;
    esac
    n=$((n + 1))
  done < <(find "$repro" \( -name '*.oru' -o -name '*.oru.gz' \) -size -1024k -print0)
  echo "seeds from $repro: $n"
fi
fork=()
if [ "$jobs" -gt 1 ]; then fork=(-fork="$jobs" -ignore_crashes=1); fi
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  "$out/tests/fuzz/accel_models/accel_models_fuzz" "${fork[@]}" "${seed[@]}" -max_total_time="$secs" -max_len=262144 \
  -timeout=300 -rss_limit_mb=4096 -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$out/accel-artifacts/" \
  "$out/accel-corpus" "$out/accel-seeds" tests/fuzz/accel_models/regressions
