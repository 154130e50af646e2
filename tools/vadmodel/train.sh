#!/usr/bin/env bash
# The whole training run of the bundled speech-activity network: utterances and
# noises, mixed recordings, float training, then the check of the float and the
# quantised network on the held-out recordings and on testsrc/sa1.wav.
# Writes the data under build/vadmodel-data, the weights to
# tools/vadmodel/vad_encoder_weights.bin and the three model files built from
# them to models/vad_encoder_oru.oru, models/vad_encoder_host.oru and
# models/vad_encoder_legacy.oru. Needs
# espeak-ng, sox and the plain build (bash scripts/build.sh build). A few
# minutes on 3 cores.
set -euo pipefail
cd "$(dirname "$0")/../.."

data=build/vadmodel-data
tool=build/tools/vadmodel/vadmodel
weights=tools/vadmodel/vad_encoder_weights.bin

[[ -x "$tool" ]] || { echo "build the project first: bash scripts/build.sh build" >&2; exit 1; }
rm -rf "$data"
bash tools/vadmodel/make_utterances.sh "$data"
"$tool" mix "$data"
"$tool" train "$data" "$weights" --hidden 64 --hidden2 64 --epochs 24 --sound-weight 7 --mixed-weight 2 --shift 2:0.5 \
  --decay 1e-3 --past-rows 16
"$tool" model "$weights" models/vad_encoder_oru.oru
"$tool" model "$weights" models/vad_encoder_host.oru --host
"$tool" model "$weights" models/vad_encoder_legacy.oru --legacy
# Figures; exits 1 when the held-out figures miss the acceptance or a segment
# on the bundled recording misses its utterance.
"$tool" eval "$data" "$weights" --sa1 testsrc/sa1.wav testsrc/sa1_speech.txt
