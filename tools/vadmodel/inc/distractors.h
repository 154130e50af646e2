// Non-speech sounds the speech-activity network must not take for speech:
// tones, sweeps, tone pairs, beeps, mains hum, clicks, music-like chords and
// melodies and broadband noise bursts, generated from a seed (no recordings).
// Each kind has a training form and a held-out form whose parameters training
// never uses (other frequencies, chord shapes, click rates, timbres, colours),
// so the held-out figures show what the network learnt rather than what it saw;
// the tonal kinds' training forms are varied at random around the held-out
// ones (timbres, vibrato, chord and scale shapes, intervals, lengths, rates).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vad_rng.h"

namespace vadmodel {

enum class DistractorKind {
    kTone,       // steady sine
    kSweep,      // sine gliding between two frequencies
    kTwoTone,    // two steady sines together
    kBeeps,      // short tone bursts, alone or in trains
    kHum,        // 50/60 Hz mains hum with harmonics
    kClicks,     // clicks, impulses and key-press-like bursts
    kChord,      // sustained harmonic chords
    kMelody,     // a tune of harmonic notes
    kNoise,      // a broadband noise burst of some colour
};
constexpr int kDistractorKinds = 9;

const char* distractor_name(DistractorKind kind);

// `n` samples at 16 kHz of one distractor of `kind`, its training form or its
// held-out form, scaled to an RMS of 1 over the samples where it sounds (a
// beep train's gaps do not count). Silent stretches inside (gaps between
// beeps, clicks) are zeros.
std::vector<float> make_distractor(DistractorKind kind, bool held_out, Rng& rng, size_t n);

// A steady sine of `freq` Hz, `n` samples at 16 kHz, amplitude `amp`, with
// 5 ms raised-cosine fades at both ends (no click at its edges).
std::vector<float> sine_tone(double freq, double amp, size_t n);

}  // namespace vadmodel
