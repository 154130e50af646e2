// Triangular mel filterbank and log mel energies.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fbank_internal.h"

// Builds triangular mel weights and turns power spectra into log band energies. The weights form
// an n_mels x n_fft/2 matrix, in which the bin at half the sample rate has no column; the power
// rows must have the same width. Preparing a bank finds the run of non-zero weights of each band,
// and applying it sums the power over those runs before the floor and the logarithm.
// apply_tricurvebank does all of this in one call on a finished matrix.
static float mel_of(float hz)
{
    return 1127.0f * logf(1.0f + hz / 700.0f);
}

void create_tricurvebank(int n_mels, int n_fft, int sample_rate, float low_freq,
                         float high_freq, float* output)
{
    if (output == NULL || n_mels <= 0 || n_fft < 2) {
        return;
    }
    const int bins = n_fft / 2;
    memset(output, 0, sizeof(float) * (size_t)n_mels * (size_t)bins);
    const float mel_low = mel_of(low_freq);
    // The bands share n_mels + 2 evenly spaced points, hence n_mels + 1 gaps. Band m spans points
    // m to m + 2, so each centre is the next band's left edge.
    const float spacing = (mel_of(high_freq) - mel_low) / (float)(n_mels + 1);
    for (int m = 0; m < n_mels; ++m) {
        const float left = mel_low + (float)m * spacing;
        const float centre = mel_low + (float)(m + 1) * spacing;
        const float right = mel_low + (float)(m + 2) * spacing;
        float* row = output + (size_t)m * (size_t)bins;
        float sum = 0.0f;
        for (int j = 0; j < bins; ++j) {
            // Frequency of bin j: at 16000 Hz with n_fft = 400 the bins are 40 Hz apart, so j = 10
            // is 400 Hz.
            const float mel = mel_of((float)j * (float)sample_rate / (float)n_fft);
            float w = 0.0f;
            if (left <= mel && mel <= centre) {
                // The width tests give 0 instead of 0/0 when the band has collapsed to a point.
                w = centre > left ? (mel - left) / (centre - left) : 0.0f;
            } else if (centre < mel && mel <= right) {
                w = right > centre ? (right - mel) / (right - centre) : 0.0f;
            }
            row[j] = w;
            sum += w;
        }
        // Scales the band's weights to sum to 1. A band too narrow to catch a bin stays all zero,
        // and its energy later comes out as the log of the floor.
        if (sum > 0.0f) {
            for (int j = 0; j < bins; ++j) {
                row[j] /= sum;
            }
        }
    }
}

int fbank_melbank_init(fbank_melbank_t* bank, const float* weights, int n_mels, int n_fft)
{
    bank->n_mels = n_mels;
    bank->bins = n_fft / 2;
    // Borrowed, not copied: the weights must outlive the bank.
    bank->weights = weights;
    // One block holds both arrays, `end` being its second half, so only `first` is ever freed.
    bank->first = (int*)malloc(sizeof(int) * 2 * (size_t)n_mels);
    if (bank->first == NULL) {
        bank->end = NULL;
        return -1;
    }
    bank->end = bank->first + n_mels;
    for (int m = 0; m < n_mels; ++m) {
        const float* row = weights + (size_t)m * (size_t)bank->bins;
        // Weights 0, 0, 0.5, 0.5, 0 give first = 2 and end = 4. An all-zero row gives first = end
        // = bins, an empty run.
        int lo = 0;
        while (lo < bank->bins && row[lo] == 0.0f) ++lo;
        int hi = bank->bins;
        while (hi > lo && row[hi - 1] == 0.0f) --hi;
        bank->first[m] = lo;
        bank->end[m] = hi;
    }
    return 0;
}

void fbank_melbank_free(fbank_melbank_t* bank)
{
    free(bank->first);
    bank->first = NULL;
    bank->end = NULL;
}

// Summing only a band's run of non-zero weights gives the same bits as the
// whole row: the other terms are exact zeros, added in the same ascending
// order to a sum of non-negative values.
void fbank_melbank_apply(const fbank_melbank_t* bank, const float* power, int num_frames,
                         float* output)
{
    const int bins = bank->bins;
    const int n_mels = bank->n_mels;
    for (int t = 0; t < num_frames; ++t) {
        const float* p = power + (size_t)t * (size_t)bins;
        float* o = output + (size_t)t * (size_t)n_mels;
        for (int m = 0; m < n_mels; ++m) {
            const float* row = bank->weights + (size_t)m * (size_t)bins;
            float e = 0.0f;
            for (int j = bank->first[m]; j < bank->end[m]; ++j) {
                e += p[j] * row[j];
            }
            // The floor keeps an empty or silent band from reaching log(0); the lowest result is
            // about -15.94.
            o[m] = logf(e < FBANK_MEL_FLOOR ? FBANK_MEL_FLOOR : e);
        }
    }
}

void apply_tricurvebank(const float* power, int num_frames, int n_mels, int n_fft,
                        const float* bank, float* output)
{
    if (power == NULL || bank == NULL || output == NULL || num_frames <= 0 || n_mels <= 0 ||
        n_fft < 2) {
        return;
    }
    fbank_melbank_t mb;
    // A failed init has nothing to free, so this path returns without calling the matching free.
    if (fbank_melbank_init(&mb, bank, n_mels, n_fft) != 0) {
        // No memory for the runs: every band spans the whole row.
        const int bins = n_fft / 2;
        for (int t = 0; t < num_frames; ++t) {
            for (int m = 0; m < n_mels; ++m) {
                float e = 0.0f;
                for (int j = 0; j < bins; ++j) {
                    e += power[(size_t)t * bins + j] * bank[(size_t)m * bins + j];
                }
                output[(size_t)t * n_mels + m] = logf(e < FBANK_MEL_FLOOR ? FBANK_MEL_FLOOR : e);
            }
        }
        return;
    }
    fbank_melbank_apply(&mb, power, num_frames, output);
    fbank_melbank_free(&mb);
}
