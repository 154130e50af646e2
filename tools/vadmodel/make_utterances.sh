#!/usr/bin/env bash
# Makes the raw material of the speech-activity training data: every sentence
# below spoken by every voice (each voice with its own mix of speeds and
# pitches), resampled to 16 kHz mono 16-bit with the synthesiser's own leading
# and trailing silence trimmed, and three background noises (white, pink,
# brown). Writes into OUT (default build/vadmodel-data):
#   OUT/utt/<voice>_<n>.wav   one utterance each
#   OUT/utterances.txt        "<voice> <held_out 0|1> <path>" per utterance
#   OUT/noise_{white,pink,brown}.wav
# The voice marked held out below is kept out of training.
#
# Needs espeak-ng and sox. Run from anywhere: bash tools/vadmodel/make_utterances.sh [OUT]
set -euo pipefail
cd "$(dirname "$0")/../.."

out=${1:-build/vadmodel-data}
rate=16000
jobs=${VADMODEL_JOBS:-3}   # parallel synthesis jobs

# Voice (language + variant); the last one is the held-out voice.
voices=(en-us en-us+f2 en-gb+m3 en-gb-x-rp+f4 en-029+m7 en-gb-x-gbclan+f1 en-gb-x-gbcwmd+m2 en-gb+f5 en-us+m4)
held_out_voice=en-gb-scotland+f3
voices+=("$held_out_voice")
speeds=(130 150 170 195 225)
pitches=(25 40 50 65 80)

sentences=(
  "Turn off the radio in the living room"
  "Please remind me to buy milk and bread on the way home"
  "What time does the last train leave tonight"
  "The meeting has been moved to Thursday afternoon"
  "Set an alarm for six thirty tomorrow morning"
  "How far is it from here to the nearest petrol station"
  "My brother is coming to visit us next weekend"
  "Open the garage door and switch on the outside lights"
  "It is going to rain heavily later this evening"
  "Send a message to Anna saying that I will be late"
  "Add two kilograms of potatoes to the shopping list"
  "The children are playing football in the garden"
  "Could you read me the news headlines"
  "Lower the temperature in the bedroom by two degrees"
  "We should leave early to avoid the traffic"
  "Play some quiet music while I am cooking dinner"
  "The library closes at eight o clock on Saturdays"
  "Remember to water the plants before you go"
  "Yes"
  "No thanks"
  "Stop"
  "Hello there how are you doing today"
  "Seven eight nine ten"
  "The quick brown fox jumps over the lazy dog"
)

mkdir -p "$out/utt"
list="$out/utterances.txt"
: >"$list"
tasks="$out/tasks.txt"
: >"$tasks"
for vi in "${!voices[@]}"; do
  v=${voices[$vi]}
  tag=${v//+/_}
  held=0
  [[ "$v" == "$held_out_voice" ]] && held=1
  for si in "${!sentences[@]}"; do
    s=${speeds[$(((vi * 7 + si) % ${#speeds[@]}))]}
    p=${pitches[$(((vi * 3 + si * 2) % ${#pitches[@]}))]}
    f="$out/utt/${tag}_$si.wav"
    printf '%s\t%s\t%s\t%s\t%s\n' "$v" "$s" "$p" "$f" "${sentences[$si]}" >>"$tasks"
    echo "$tag $held $f" >>"$list"
  done
done

# One utterance: synthesise, resample, trim the synthesiser's silence at both
# ends and bring it to a fixed peak level (the mixer varies the level later).
make_one() {
  IFS=$'\t' read -r v s p f text <<<"$1"
  raw="${f%.wav}.raw.wav"
  espeak-ng -v "$v" -s "$s" -p "$p" -w "$raw" "$text"
  sox -R -D "$raw" -r 16000 -c 1 -b 16 "$f" \
    rate -v silence 1 0.01 0.3% reverse silence 1 0.01 0.3% reverse norm -3
  rm -f "$raw"
}
export -f make_one
tr '\n' '\0' <"$tasks" | xargs -0 -P "$jobs" -I{} bash -c 'make_one "$1"' _ {}
rm -f "$tasks"

# Background noises, 60 s each, repeatable.
for kind in white pink brown; do
  sox -R -D -n -r "$rate" -c 1 -b 16 "$out/noise_$kind.wav" synth 60 ${kind}noise vol 0.25
done
echo "wrote $(wc -l <"$list") utterances to $out/utt and three noises to $out"
