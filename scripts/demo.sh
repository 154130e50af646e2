#!/usr/bin/env bash
# Installs what is missing, builds vadprobe (only the program and the
# libraries it links, not the tests or tools) and runs it on the bundled
# recording and model.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build "" vadprobe
./build/vadprobe testsrc/sa1.wav models/vad_encoder_oru.oru
