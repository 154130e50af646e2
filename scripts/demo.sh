#!/usr/bin/env bash
# Installs what is missing, builds, and runs vadprobe on the bundled recording
# and model.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
if [ -x build/vadprobe ]; then
  ./build/vadprobe testsrc/sa1.wav models/vad_encoder_oru.oru
else
  # Until the inference program lands, show the frontend on the recording.
  ./build/tools/fbank/fbank_summary testsrc/sa1.wav
fi
