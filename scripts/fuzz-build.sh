# Sourced by the fuzz scripts: where the fuzz targets build and run.
# ORU_FUZZ_BUILD names a build folder already configured with -DORU_FUZZ=ON
# (the test script's address-sanitizer build, whose test programs share the
# instrumented libraries with the targets) to build the targets in as it is.
# Otherwise they build into build-fuzz/, configured here with clang at -O2
# (CXX_FUZZ names the clang++ to use), as long runs want.
# FUZZ_SEED, when set, fixes libFuzzer's random seed, so that a run (the
# test script's short ones) takes the same path each time and a finding can be
# drawn again.
seed=()
if [ -n "${FUZZ_SEED:-}" ]; then seed=(-seed="$FUZZ_SEED"); fi
out=${ORU_FUZZ_BUILD:-build-fuzz}
fuzz_configure() {
  if [ -n "${ORU_FUZZ_BUILD:-}" ]; then
    grep -q '^ORU_FUZZ:BOOL=ON' "$out/CMakeCache.txt" 2>/dev/null ||
      { echo "$out is no build configured with -DORU_FUZZ=ON" >&2; exit 2; }
    return 0
  fi
  local cxx=${CXX_FUZZ:-clang++}
  local cc=${CC_FUZZ:-${cxx/clang++/clang}}
  cmake -S . -B "$out" -DORU_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
}
