#!/usr/bin/env bash
# scripts/fuzz-model-parser.sh [SECONDS]: builds the model-parsing fuzz target
# with clang and libFuzzer (ASan + UBSan) into build-fuzz/ and runs it for
# SECONDS (default 180) over a corpus seeded with models from the model writer.
# Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-180}
out=build-fuzz
mkdir -p "$out/corpus"
cxx=${CXX_FUZZ:-clang++}
incs=(-Iruntime/core/os/inc -Iruntime/core/framework/common/inc -Iruntime/core/framework/init/inc
      -Iruntime/core/framework/execution/inc -Iruntime/core/operators/inc -Ikesu/adaptor/common/inc
      -Icommon/accmem/inc -Itests/runtime/framework -Itools/modelwriter/inc)
runtime=(runtime/core/os/src/*.cpp runtime/core/framework/common/src/*.cpp
         runtime/core/framework/init/src/model_validate.cpp runtime/core/framework/init/src/model_info.cpp
         runtime/core/framework/init/src/mla_info.cpp runtime/core/framework/init/src/layer_loader.cpp
         runtime/core/framework/execution/src/oru_layer_dispatch.cpp runtime/core/operators/src/*.cpp)
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined "${incs[@]}" \
  "${runtime[@]}" tests/runtime/framework/fake_adaptor.cpp tests/fuzz/model_parser/model_parser_fuzz.cpp \
  -o "$out/model_parser_fuzz"
"$cxx" -std=c++20 -O1 "${incs[@]}" tools/modelwriter/src/*.cpp common/accmem/src/*.cpp \
  tests/fuzz/model_parser/make_seeds.cpp -o "$out/make_seeds"
"$out/make_seeds" "$out/corpus"
"$out/model_parser_fuzz" -max_total_time="$secs" -max_len=4096 -print_final_stats=1 -close_fd_mask=1 "$out/corpus"
