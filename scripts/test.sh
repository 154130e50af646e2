#!/usr/bin/env bash
# Installs what is missing, then builds and runs the test suite in three
# builds, each compiling only what its run needs: a plain build (the libraries
# and programs as users build them, and the tests labelled "plain": the
# programs and bundled models as users run them), an AddressSanitizer +
# UndefinedBehaviorSanitizer build that runs every test program, and a
# ThreadSanitizer build for the tests that use threads; then fuzzes the model
# through the public API for a short fixed time when clang has libFuzzer.
# With such a clang, both sanitizer builds use it (it compiles them in about
# half the time), and the address-sanitizer build carries the fuzzers'
# coverage too, so that the fuzz targets link its libraries instead of a
# fourth build of them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# ctest runs one process more than there are cores: the end-to-end programs
# spend part of their time waiting on their driver's and cores' threads.
ctest_jobs=$((jobs + 1))
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Runs ctest, keeps its summary line for the closing count.
run_ctest() {
  ctest "$@" 2>&1 | tee -a "$log"
  return "${PIPESTATUS[0]}"
}

# clang with libFuzzer, when present, builds the sanitizer builds.
san_cc=()
fuzz=0
probe=$(mktemp -d)
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' >"$probe/p.cpp"
cxx_fuzz=${CXX_FUZZ:-clang++}
if command -v "$cxx_fuzz" >/dev/null &&
   "$cxx_fuzz" -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  fuzz=1
  san_cc=(-DCMAKE_CXX_COMPILER="$cxx_fuzz" -DCMAKE_C_COMPILER="${CC_FUZZ:-${cxx_fuzz/clang++/clang}}")
fi
rm -rf "$probe"

echo "== plain build"
# The libraries and programs at the build's optimisation (warnings included),
# and the plain run's tests; the other test programs run in the sanitizer
# builds below.
bash scripts/build.sh build "" oru_plain_tests
run_ctest --test-dir build -L plain -j"$ctest_jobs" --output-on-failure --timeout 600

# The sanitizer builds compile only what their ctest runs, and run each test
# program as one process (see ORU_TESTS_PER_PROGRAM): a failing test shows in
# its program's output, which --output-on-failure prints.
echo "== address and undefined-behaviour sanitizers"
if [ "$fuzz" -eq 1 ]; then
  bash scripts/build.sh build-asan address \
    "oru_tests model_parser_fuzz model_parser_seeds compressed_streams_fuzz accel_models_fuzz capture_seeds online_hal_fuzz" \
    "${san_cc[@]}" -DORU_FUZZ=ON
else
  bash scripts/build.sh build-asan address oru_tests
fi
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest --test-dir build-asan -j"$ctest_jobs" --output-on-failure --timeout 900

echo "== thread sanitizer (tests labelled threads)"
bash scripts/build.sh build-tsan thread oru_thread_tests "${san_cc[@]}"
TSAN_OPTIONS=halt_on_error=1 \
  run_ctest --test-dir build-tsan -L threads -j"$ctest_jobs" --output-on-failure --timeout 900

echo "== model fuzzing, 30 seconds (when clang with libFuzzer is present)"
if [ "$fuzz" -eq 1 ]; then
  # The targets built in the address-sanitizer build above. A fixed seed:
  # each short run takes the same inputs every time, so a finding here fails
  # every run of this commit and is drawn again by hand.
  export ORU_FUZZ_BUILD=build-asan
  export FUZZ_SEED=${FUZZ_SEED:-1}
  bash scripts/fuzz-model-parser.sh 30 "$jobs"
  echo "== compressed-stream decoders, 20 seconds"
  bash scripts/fuzz-compressed-streams.sh 20
  echo "== accelerator fuzzing through the simulated cores, 45 seconds"
  bash scripts/fuzz-accel-models.sh 45 1
  echo "== online HAL layers on the simulated cores, 30 seconds"
  bash scripts/fuzz-online-hal.sh 30 1
else
  echo "skipped: no clang++ with libFuzzer"
fi

# One closing line over the three ctest runs (the sanitizer runs count test
# programs, the plain run single tests).
passed=0; failed=0
while read -r _ _ _ f _ _ _ _ t; do
  failed=$((failed + f)); passed=$((passed + t - f))
done < <(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log")
echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
