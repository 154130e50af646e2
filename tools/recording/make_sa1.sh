#!/usr/bin/env bash
# Makes the bundled test recording testsrc/sa1.wav (16 kHz, mono, 16-bit) and
# its ground truth testsrc/sa1_speech.txt (the utterance's stretch as made,
# "start_ms end_ms").
#
# The recording is the one that the fixed comparisons of vadprobe, tailcheck
# and the frontend's step-by-step debug describe: 644 feature rows (frames of
# 25 ms every 10 ms) holding one synthesised English utterance, whose detected
# segment with the bundled model and models/am.mvn lies at 780 ms to 4470 ms
# (the comparisons accept 770-790 ms and 4450-4490 ms), with the debug's
# waveform extremes and mean (-1330, 2019 and 7.4958520 in 16-bit units; the
# speech peaks at -24 dBFS). The utterance's place (the silence before it) and
# its length (the tempo) are tuned for the segment; the silence after it is
# long enough for the post-processing to close the segment before the
# recording ends. A faint noise floor keeps the silences from being digitally
# silent, as in a real recording.
#
#   bash tools/recording/make_sa1.sh --cmvn-source OUT.wav
# makes instead the 11 s recording of three utterances (peaks at -3 dBFS) that
# models/am.mvn was computed from (build/tools/fbank/cmvn_stats models/am.mvn
# OUT.wav gives the committed file). The bundled network was trained on
# features normalised with those statistics, so they stay as they are:
# statistics of the bundled recording itself would shift the network's inputs
# and cost it accuracy.
#
# Needs espeak-ng and sox. Run from anywhere: bash tools/recording/make_sa1.sh
# The same tools give the same files byte for byte.
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/../.."

rate=16000

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# speak TEXT OUT [TEMPO]: the utterance at 16 kHz with the synthesiser's own
# leading and trailing silence trimmed, at the given tempo (pitch kept), at a
# peak level of -3 dBFS.
speak() {
  espeak-ng -v en-us -s 155 -w "$tmp/raw.wav" "$1"
  local effects=(rate -v silence 1 0.01 0.3% reverse silence 1 0.01 0.3% reverse)
  if [[ -n "${3:-}" ]]; then
    effects+=(tempo -s "$3")
  fi
  sox -R -D "$tmp/raw.wav" -r "$rate" -c 1 -b 16 "$2" "${effects[@]}" norm -3
}

# noise_floor OUT SAMPLES: a faint, repeatable white-noise floor (about
# -76 dBFS RMS), so that the pauses are quiet rather than digitally silent.
noise_floor() {
  sox -R -D -r "$rate" -c 1 -n -b 16 "$1" synth "${2}s" whitenoise vol 0.0005
}

# add_floor IN OUT: IN with the noise floor under it.
add_floor() {
  noise_floor "$tmp/noise.wav" "$(soxi -s "$1")"
  sox -R -D -m -v 1 "$1" -v 1 "$tmp/noise.wav" -r "$rate" -c 1 -b 16 "$2"
}

silence() { # file ms
  sox -R -n -r "$rate" -c 1 -b 16 "$1" trim 0 "$(awk -v m="$2" 'BEGIN{printf "%.3f", m/1000}')"
}

# The bundled recording and its ground truth.
make_bundled() {
  local out_wav=testsrc/sa1.wav out_txt=testsrc/sa1_speech.txt
  local utterance="Turn on the kitchen lights and call me back tomorrow morning."
  local lead_ms=1075   # silence before the utterance
  local tempo=1.085    # speed-up of the synthesised utterance
  # Length in samples: (samples - 400) / 160 + 1 = 644 feature rows.
  local total=103280

  speak "$utterance" "$tmp/utt.wav" "$tempo"
  local n lead tail
  n=$(soxi -s "$tmp/utt.wav")
  lead=$((lead_ms * rate / 1000))
  tail=$((total - lead - n))
  if ((tail < 2 * rate)); then
    echo "make_sa1: the utterance ($n samples) leaves $tail samples of silence after it; 2 s are needed" >&2
    exit 1
  fi
  sox -R -D "$tmp/utt.wav" "$tmp/speech.wav" pad "${lead}s" "${tail}s"
  # The level: extremes of -1330 and 2019 and a mean of 7.4958520 in 16-bit
  # units, the figures the frontend's step-by-step debug compares with
  # (level.awk); under it the noise floor.
  noise_floor "$tmp/noise.wav" "$total"
  sox "$tmp/speech.wav" -t dat - | tr -d '\r' | grep -v '^;' >"$tmp/speech.dat"
  sox "$tmp/noise.wav" -t dat - | tr -d '\r' | grep -v '^;' >"$tmp/noise.dat"
  paste "$tmp/speech.dat" "$tmp/noise.dat" |
    awk -v peak=2019 -v trough=-1330 -v mean=7.495851993560791 -v rate="$rate" \
      -f tools/recording/level.awk >"$tmp/level.dat"
  sox -R -D "$tmp/level.dat" -r "$rate" -c 1 -b 16 -e signed-integer "$out_wav"

  local made
  made=$(soxi -s "$out_wav")
  if ((made != total)); then
    echo "make_sa1: $out_wav has $made samples, $total were meant" >&2
    exit 1
  fi
  {
    echo "# Speech stretch of sa1.wav as made by tools/recording/make_sa1.sh"
    echo "# start_ms end_ms (one utterance; everything else is silence)"
    echo "$((lead * 1000 / rate)) $(((lead + n) * 1000 / rate))"
  } >"$out_txt"
  echo "wrote $out_wav ($total samples) and $out_txt"
}

# The recording models/am.mvn was computed from: three utterances with pauses
# of over a second, 0.6 s of silence before and 1.7 s after.
make_cmvn_source() {
  local out_wav=$1
  local utterances=(
    "Turn on the kitchen lights, please."
    "The weather will be cold and windy today."
    "Call me back tomorrow morning."
  )
  local gaps_ms=(600 1200 1200 1700)
  local parts=() i
  silence "$tmp/gap0.wav" "${gaps_ms[0]}"
  parts+=("$tmp/gap0.wav")
  for i in "${!utterances[@]}"; do
    speak "${utterances[$i]}" "$tmp/utt$i.wav"
    silence "$tmp/gap$((i + 1)).wav" "${gaps_ms[$((i + 1))]}"
    parts+=("$tmp/utt$i.wav" "$tmp/gap$((i + 1)).wav")
  done
  sox -R -D "${parts[@]}" "$tmp/speech.wav"
  add_floor "$tmp/speech.wav" "$out_wav"
  echo "wrote $out_wav ($(soxi -s "$out_wav") samples)"
}

case "${1:-}" in
  "") make_bundled ;;
  --cmvn-source)
    if [[ $# -ne 2 ]]; then
      echo "usage: $0 [--cmvn-source OUT.wav]" >&2
      exit 2
    fi
    # The output path is taken from the caller's folder, not the project's.
    out=$2
    [[ "$out" = /* ]] || out="$caller_dir/$out"
    make_cmvn_source "$out"
    ;;
  *)
    echo "usage: $0 [--cmvn-source OUT.wav]" >&2
    exit 2
    ;;
esac
