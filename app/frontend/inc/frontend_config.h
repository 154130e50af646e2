// Configuration record of the filterbank frontend.
#pragma once

#include <cstddef>
#include <cstdint>

#define FRONTEND_WINDOW_TYPE_LEN 32

// Frontend configuration (76 bytes, no pointers: the same layout on every host).
// A "channel" is a record of the same type that one extraction runs with.
typedef struct frontend_config_t {
    int32_t sample_rate;   // Hz; mel bin frequencies and the default upper cut-off
    int32_t frame_length;  // samples per frame
    int32_t frame_shift;   // samples between frame starts
    int32_t n_mels;        // mel bands
    int32_t n_fft;         // FFT length, at least frame_length
    char window_type[FRONTEND_WINDOW_TYPE_LEN];  // NUL-terminated window name
    int32_t lfr_m;         // frames stacked into one low-frame-rate row
    int32_t lfr_n;         // low-frame-rate step in frames
    float low_freq;        // lower edge of the mel bank, Hz
    float high_freq;       // upper edge, Hz; 0 or less means half the sample rate
    float dither;          // dither amplitude (window processing variant only)
    int32_t extra_flag;    // carried with the record, read by no stage
} frontend_config_t;

static_assert(sizeof(frontend_config_t) == 76, "frontend_config_t is 76 bytes");
static_assert(offsetof(frontend_config_t, window_type) == 20, "window_type at 20");
static_assert(offsetof(frontend_config_t, lfr_m) == 52, "lfr_m at 52");
static_assert(offsetof(frontend_config_t, low_freq) == 60, "low_freq at 60");
static_assert(offsetof(frontend_config_t, extra_flag) == 72, "extra_flag at 72");

// New configuration with the defaults (16 kHz, 400/160 framing, 80 mel bands,
// 400-point FFT, "hamming", LFR 5/1, 0..8000 Hz, dither 1.0, extra flag 1),
// with the usable fields of `overrides` taken over when it is given.
// NULL when allocation fails.
frontend_config_t* frontend_config_init(const frontend_config_t* overrides);
void frontend_config_free(frontend_config_t* config);

// New channel: a copy of `source`, or the defaults when `source` is NULL.
frontend_config_t* frontend_channel_init(const frontend_config_t* source);
void frontend_channel_free(frontend_config_t* channel);
