#!/usr/bin/env bash
# Makes the bundled test recording testsrc/sa1.wav (16 kHz, mono, 16-bit) from
# three synthesised English utterances with pauses of over a second between
# them, silence at both ends and a faint noise floor, and writes the speech
# stretches as made (in milliseconds) to testsrc/sa1_speech.txt.
#
# Needs espeak-ng and sox. Run from anywhere: bash tools/recording/make_sa1.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

rate=16000
out_wav=testsrc/sa1.wav
out_txt=testsrc/sa1_speech.txt
utterances=(
  "Turn on the kitchen lights, please."
  "The weather will be cold and windy today."
  "Call me back tomorrow morning."
)
# Silence before the first utterance, between utterances, and after the last (ms).
# The trailing silence is long enough (over 1.5 s) for the post-processing to
# close the last segment before the recording ends.
gaps_ms=(600 1200 1200 1700)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

silence() { # file ms
  sox -R -n -r "$rate" -c 1 -b 16 "$1" trim 0 "$(awk -v m="$2" 'BEGIN{printf "%.3f", m/1000}')"
}

parts=()
stretches=()
pos=0   # samples so far
silence "$tmp/gap0.wav" "${gaps_ms[0]}"
parts+=("$tmp/gap0.wav")
pos=$((pos + gaps_ms[0] * rate / 1000))
for i in "${!utterances[@]}"; do
  espeak-ng -v en-us -s 155 -w "$tmp/raw$i.wav" "${utterances[$i]}"
  # Resample, trim the synthesiser's own leading and trailing silence, and
  # bring every utterance to the same peak level.
  sox -R -D "$tmp/raw$i.wav" -r "$rate" -c 1 -b 16 "$tmp/utt$i.wav" \
    rate -v silence 1 0.01 0.3% reverse silence 1 0.01 0.3% reverse norm -3
  n=$(soxi -s "$tmp/utt$i.wav")
  start_ms=$((pos * 1000 / rate))
  end_ms=$(((pos + n) * 1000 / rate))
  stretches+=("$start_ms $end_ms")
  parts+=("$tmp/utt$i.wav")
  pos=$((pos + n))
  g=${gaps_ms[$((i + 1))]}
  silence "$tmp/gap$((i + 1)).wav" "$g"
  parts+=("$tmp/gap$((i + 1)).wav")
  pos=$((pos + g * rate / 1000))
done

sox -R -D "${parts[@]}" "$tmp/speech.wav"
total=$(soxi -s "$tmp/speech.wav")
# A faint, repeatable white-noise floor (about -76 dBFS RMS) so that the pauses are
# quiet rather than digitally silent, as in a real recording.
sox -R -D -r "$rate" -c 1 -n -b 16 "$tmp/noise.wav" synth "${total}s" whitenoise vol 0.0005
sox -R -D -m -v 1 "$tmp/speech.wav" -v 1 "$tmp/noise.wav" -r "$rate" -c 1 -b 16 "$out_wav"

{
  echo "# Speech stretches of sa1.wav as made by tools/recording/make_sa1.sh"
  echo "# start_ms end_ms (one utterance per line; everything else is silence)"
  for s in "${stretches[@]}"; do echo "$s"; done
} >"$out_txt"
echo "wrote $out_wav ($total samples) and $out_txt"
