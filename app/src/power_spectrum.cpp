// Power spectrum of windowed frames through one FFTW real-to-complex plan.
#include <fftw3.h>

#include <cstring>

#include "fbank_internal.h"

int compute_power_spectrum(const float* frames, int num_frames, int frame_length, int n_fft,
                           float* output)
{
    if (frames == NULL || output == NULL || num_frames <= 0 || frame_length <= 0 ||
        n_fft < frame_length || n_fft < 2) {
        return -1;
    }
    const int bins = n_fft / 2;
    float* in = (float*)fftwf_malloc(sizeof(float) * (size_t)n_fft);
    fftwf_complex* out = (fftwf_complex*)fftwf_malloc(sizeof(fftwf_complex) * (size_t)(bins + 1));
    if (in == NULL || out == NULL) {
        fftwf_free(in);
        fftwf_free(out);
        return -1;
    }
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n_fft, in, out, FFTW_ESTIMATE);
    if (plan == NULL) {
        fftwf_free(in);
        fftwf_free(out);
        return -1;
    }
    // The zero padding stays in place: every frame overwrites only its first
    // frame_length values (an r2c execution leaves its input unchanged).
    memset(in, 0, sizeof(float) * (size_t)n_fft);
    for (int i = 0; i < num_frames; ++i) {
        memcpy(in, frames + (size_t)i * (size_t)frame_length, sizeof(float) * (size_t)frame_length);
        fftwf_execute(plan);
        float* p = output + (size_t)i * (size_t)bins;
        for (int j = 0; j < bins; ++j) {
            float re = out[j][0];
            float im = out[j][1];
            float v = re * re + im * im;
            p[j] = v < FBANK_POWER_FLOOR ? FBANK_POWER_FLOOR : v;
        }
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    return 0;
}
