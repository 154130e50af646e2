// Frame processing: DC removal, pre-emphasis and windows; the framing and
// window-processing variant with dither.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fbank_internal.h"

static const double kTwoPi = 6.283185307179586;

void fbank_hamming_window(float* window, int frame_length)
{
    for (int n = 0; n < frame_length; ++n) {
        float a = (float)((double)n * kTwoPi / (double)(frame_length - 1));
        window[n] = 0.54f - 0.46f * cosf(a);
    }
}

// DC removal with the frame's sum given, then pre-emphasis.
static void remove_dc_with_sum(float* x, int frame_length, float sum)
{
    float mean = sum / (float)frame_length;
    for (int j = 0; j < frame_length; ++j) {
        x[j] -= mean;
    }
    // From the end down, so that each step uses the unchanged previous value.
    for (int j = frame_length - 1; j > 0; --j) {
        x[j] -= FBANK_PREEMPH * x[j - 1];
    }
    x[0] -= FBANK_PREEMPH * x[0];
}

void fbank_remove_dc_and_preemphasise(float* x, int frame_length)
{
    float sum = 0.0f;
    for (int j = 0; j < frame_length; ++j) {
        sum += x[j];
    }
    remove_dc_with_sum(x, frame_length, sum);
}

void fbank_remove_dc_and_preemphasise_frames(float* frames, int num_frames, int frame_length)
{
    // Each frame's sum is the same float sum in index order as above; eight
    // frames are summed side by side, so that eight independent additions
    // are in flight instead of one chain waiting on itself.
    enum { kLanes = 8 };
    int f = 0;
    for (; f + kLanes <= num_frames; f += kLanes) {
        float* x = frames + (size_t)f * (size_t)frame_length;
        float sum[kLanes] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        for (int j = 0; j < frame_length; ++j) {
            for (int k = 0; k < kLanes; ++k) {
                sum[k] += x[(size_t)k * (size_t)frame_length + (size_t)j];
            }
        }
        for (int k = 0; k < kLanes; ++k) {
            remove_dc_with_sum(x + (size_t)k * (size_t)frame_length, frame_length, sum[k]);
        }
    }
    for (; f < num_frames; ++f) {
        fbank_remove_dc_and_preemphasise(frames + (size_t)f * (size_t)frame_length, frame_length);
    }
}

float* kaldi_get_strided(const float* samples, int num_samples, int frame_length,
                         int frame_shift, int snip_edges, int* num_frames)
{
    if (num_frames != NULL) {
        *num_frames = 0;
    }
    if (samples == NULL || num_frames == NULL || num_samples <= 0 || frame_length <= 0 ||
        frame_shift <= 0) {
        return NULL;
    }
    int frames;
    if (snip_edges) {
        if (num_samples < frame_length) {
            return NULL;
        }
        frames = (num_samples - frame_length) / frame_shift + 1;
    } else {
        frames = (int)(((int64_t)num_samples + frame_shift / 2) / frame_shift);
    }
    if (frames <= 0) {
        return NULL;
    }
    float* out = (float*)malloc((size_t)frames * (size_t)frame_length * sizeof(float));
    if (out == NULL) {
        return NULL;
    }
    for (int i = 0; i < frames; ++i) {
        float* f = out + (size_t)i * (size_t)frame_length;
        int64_t start = (int64_t)i * frame_shift;
        for (int j = 0; j < frame_length; ++j) {
            int64_t k = start + j;
            f[j] = k < num_samples ? samples[k] : 0.0f;
        }
    }
    *num_frames = frames;
    return out;
}

// One uniform draw in (0, 1) from rand(); a draw of 0 is taken as the smallest
// step so that the logarithm of the Gaussian draw stays finite.
static float kaldi_uniform_draw(void)
{
    int r = rand();
    if (r == 0) {
        r = 1;
    }
    return (float)r * 4.656613e-10f;
}

int kaldi_apply_window_processing(float* frames, int num_frames, int frame_length,
                                  const frontend_config_t* config)
{
    if (frames == NULL || config == NULL || num_frames < 0 || frame_length < 2) {
        return -1;
    }
    bool hamming = strcmp(config->window_type, "hamming") == 0;
    for (int i = 0; i < num_frames; ++i) {
        float* x = frames + (size_t)i * (size_t)frame_length;
        if (config->dither > 0.0f) {
            for (int j = 0; j < frame_length; ++j) {
                float u1 = kaldi_uniform_draw();
                float u2 = kaldi_uniform_draw();
                x[j] += sqrtf(-2.0f * logf(u1)) * cosf((float)kTwoPi * u2) * config->dither;
            }
        }
        fbank_remove_dc_and_preemphasise(x, frame_length);
        for (int n = 0; n < frame_length; ++n) {
            float w;
            if (hamming) {
                float a = (float)((double)n * kTwoPi / (double)(frame_length - 1));
                w = 0.54f - 0.46f * cosf(a);
            } else {
                float a = (float)((double)n * kTwoPi / (double)(frame_length - 1));
                w = powf(0.5f - 0.5f * cosf(a), 0.85f);
            }
            x[n] *= w;
        }
    }
    return 0;
}
