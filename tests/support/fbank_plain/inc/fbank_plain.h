// The frontend's log-mel stages written plainly, one after the other over
// whole-recording buffers, with the window worked out per frame and every mel
// weight summed. The frontend's fast path is tested against it bit for bit, and
// the frontend benchmark uses it as its baseline.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "fbank.h"

namespace test_support {

// Log-mel energies (frames x n_mels) of `count` samples; *frames_out is the
// frame count, 0 or less when the samples do not fill one frame (nothing is
// computed then), and -1 when the power spectrum fails.
inline std::vector<float> plain_log_mel(const frontend_config_t *c, const float *s, size_t count, int *frames_out)
{
    const int L = c->frame_length, shift = c->frame_shift, n_fft = c->n_fft, bins = n_fft / 2;
    const int frames = ((int)count - L) / shift + 1;
    *frames_out = frames;
    if (frames <= 0) return {};
    std::vector<float> framed((size_t)frames * L), power((size_t)frames * bins);
    std::vector<float> bank((size_t)c->n_mels * bins), out((size_t)frames * c->n_mels);
    for (int i = 0; i < frames; ++i) {
        float *x = &framed[(size_t)i * L];
        for (int j = 0; j < L; ++j) {
            size_t k = (size_t)i * shift + j;
            x[j] = k < count ? s[k] * 32768.0f : 0.0f;
        }
        float sum = 0.0f;
        for (int j = 0; j < L; ++j) sum += x[j];
        float mean = sum / (float)L;
        for (int j = 0; j < L; ++j) x[j] -= mean;
        for (int j = L - 1; j > 0; --j) x[j] -= 0.97f * x[j - 1];
        x[0] -= 0.97f * x[0];
        for (int j = 0; j < L; ++j) {
            float a = (float)((double)j * 6.283185307179586 / (double)(L - 1));
            x[j] *= 0.54f - 0.46f * cosf(a);
        }
    }
    if (compute_power_spectrum(framed.data(), frames, L, n_fft, power.data()) != 0) {
        *frames_out = -1;
        return {};
    }
    float high = c->high_freq > 0 ? c->high_freq : c->sample_rate * 0.5f;
    create_tricurvebank(c->n_mels, n_fft, c->sample_rate, c->low_freq, high, bank.data());
    for (int t = 0; t < frames; ++t) {
        for (int m = 0; m < c->n_mels; ++m) {
            float e = 0.0f;
            for (int j = 0; j < bins; ++j) e += power[(size_t)t * bins + j] * bank[(size_t)m * bins + j];
            out[(size_t)t * c->n_mels + m] = logf(e < 1.1920929e-07f ? 1.1920929e-07f : e);
        }
    }
    return out;
}

}  // namespace test_support
