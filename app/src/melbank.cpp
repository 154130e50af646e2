// Triangular mel filterbank and log mel energies.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fbank_internal.h"

// Builds triangular filters evenly spaced in mel, then turns each frame's power spectrum into the
// logarithms of its weighted band sums. The bank written by the first step is read by the second
// as n_mels rows of n_fft / 2 weights, so both need the same n_mels and n_fft. Band edges and bin
// frequencies go through the same mel conversion, which makes them comparable.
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
    // The triangles share their edges, each centre being the next one's left edge, so 80 bands
    // need 82 points and 81 gaps.
    const float spacing = (mel_of(high_freq) - mel_low) / (float)(n_mels + 1);
    for (int m = 0; m < n_mels; ++m) {
        const float left = mel_low + (float)m * spacing;
        const float centre = mel_low + (float)(m + 1) * spacing;
        const float right = mel_low + (float)(m + 2) * spacing;
        float* row = output + (size_t)m * (size_t)bins;
        float sum = 0.0f;
        for (int j = 0; j < bins; ++j) {
            const float mel = mel_of((float)j * (float)sample_rate / (float)n_fft);
            float w = 0.0f;
            if (left <= mel && mel <= centre) {
                // The guard avoids dividing by zero when the edges coincide, as with equal low and
                // high frequencies.
                w = centre > left ? (mel - left) / (centre - left) : 0.0f;
            } else if (centre < mel && mel <= right) {
                w = right > centre ? (right - mel) / (right - centre) : 0.0f;
            }
            row[j] = w;
            sum += w;
        }
        // Scales the weights of a band to add up to 1. A band too narrow to contain a bin has sum
        // 0 and stays all zero instead of becoming NaN.
        if (sum > 0.0f) {
            for (int j = 0; j < bins; ++j) {
                row[j] /= sum;
            }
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
    const int bins = n_fft / 2;
    // Each band covers one run of bins; summing only that run gives the same
    // bits as the full row, whose other terms are exact zeros added to a sum
    // of non-negative values, in the same ascending order.
    int* first = (int*)malloc(sizeof(int) * 2 * (size_t)n_mels);
    // One allocation holds both arrays. If it fails, the loops below sum full rows, slower but
    // with the same result.
    int* last = first != NULL ? first + n_mels : NULL;
    if (first != NULL) {
        for (int m = 0; m < n_mels; ++m) {
            const float* row = bank + (size_t)m * (size_t)bins;
            int lo = 0;
            while (lo < bins && row[lo] == 0.0f) ++lo;
            int hi = bins;
            while (hi > lo && row[hi - 1] == 0.0f) --hi;
            // The run is half-open: weights 0, 0, 0.5, 0.5, 0 give 2 and 4. An all-zero row gives
            // lo = hi = bins, an empty run.
            first[m] = lo;
            last[m] = hi;
        }
    }
    for (int t = 0; t < num_frames; ++t) {
        const float* p = power + (size_t)t * (size_t)bins;
        float* o = output + (size_t)t * (size_t)n_mels;
        for (int m = 0; m < n_mels; ++m) {
            const float* row = bank + (size_t)m * (size_t)bins;
            const int lo = first != NULL ? first[m] : 0;
            const int hi = first != NULL ? last[m] : bins;
            float e = 0.0f;
            for (int j = lo; j < hi; ++j) {
                e += p[j] * row[j];
            }
            // The floor keeps the logarithm finite: an empty band or silence gives about -15.94.
            o[m] = logf(e < FBANK_MEL_FLOOR ? FBANK_MEL_FLOOR : e);
        }
    }
    free(first);
}
