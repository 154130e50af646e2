// The filterbank pipeline on a whole recording.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fbank_internal.h"

// Frames are windowed and transformed in blocks of this many, so that the
// frame and spectrum buffers stay in cache; the FFT plan and the mel bank are
// made once per call and serve every block.
#define FBANK_BLOCK_FRAMES 64

// Refuses configurations the pipeline cannot run: the window divides by
// frame_length - 1, frames are cut with frame_shift, the FFT holds a frame.
static int fbank_check_channel(const frontend_config_t* c)
{
    const char* why = NULL;
    if (c->sample_rate <= 0) {
        why = "sample_rate must be positive";
    } else if (c->frame_length < 2) {
        why = "frame_length must be at least 2";
    } else if (c->frame_shift <= 0) {
        why = "frame_shift must be positive";
    } else if (c->n_fft < c->frame_length) {
        why = "n_fft must be at least frame_length";
    } else if (c->n_mels <= 0) {
        why = "n_mels must be positive";
    } else if (c->lfr_m <= 0 || c->lfr_n <= 0) {
        why = "lfr_m and lfr_n must be positive";
    } else if ((int64_t)c->lfr_m * c->n_mels > INT32_MAX) {
        why = "lfr_m x n_mels is too large";
    }
    if (why != NULL) {
        printf("Error: Invalid frontend configuration: %s\n", why);
        return -1;
    }
    return 0;
}

// Places one log-mel frame t at every position of the stacked rows that
// takes it: row i holds frames i x lfr_n .. i x lfr_n + lfr_m - 1.
static void fbank_place_frame(const float* mel, int t, int n_mels, int lfr_m, int lfr_n,
                              feature_matrix_t* out)
{
    const size_t bytes = sizeof(float) * (size_t)n_mels;
    for (int k = 0; k < lfr_m && k <= t; ++k) {
        const int base = t - k;
        if (base % lfr_n != 0 || base / lfr_n >= out->rows) {
            continue;
        }
        float* dst = out->data + (size_t)(base / lfr_n) * (size_t)out->cols + (size_t)k * (size_t)n_mels;
        memcpy(dst, mel, bytes);
    }
}

// Log-mel energies of every frame of the recording, stacked as they are
// computed into `output`: ceil(frames / lfr_n) rows of lfr_m frames, the
// last frame repeated past the end (the rows fbank_lfr_stack makes from the
// whole log-mel matrix, without that matrix).
static int fbank_log_mel_stacked(const frontend_config_t* channel, const audio_data_t* audio,
                                 feature_matrix_t* output)
{
    const int L = channel->frame_length;
    const int shift = channel->frame_shift;
    const int n_fft = channel->n_fft;
    const int n_mels = channel->n_mels;
    const int lfr_m = channel->lfr_m;
    const int lfr_n = channel->lfr_n;
    const int bins = n_fft / 2;
    const int num_samples = audio->num_samples;
    const float high = channel->high_freq > 0.0f ? channel->high_freq
                                                 : (float)channel->sample_rate * 0.5f;

    // Frames with snipped edges; the division truncates toward zero, so a
    // recording a little shorter than one frame still gives one zero-padded frame.
    const int frames = (num_samples - L) / shift + 1;
    if (frames <= 0) {
        printf("Error: The audio holds %d samples, too few for one analysis frame of %d samples\n", num_samples, L);
        return -1;
    }
    const int rows = (int)(((int64_t)frames + lfr_n - 1) / lfr_n);

    int result = -1;
    fbank_fft_t fft = {0, NULL, NULL, NULL};
    fbank_melbank_t mb = {0, 0, NULL, NULL, NULL};
    const int block = frames < FBANK_BLOCK_FRAMES ? frames : FBANK_BLOCK_FRAMES;
    float* window = (float*)malloc(sizeof(float) * (size_t)L);
    float* framed = (float*)malloc(sizeof(float) * (size_t)block * (size_t)L);
    float* power = (float*)malloc(sizeof(float) * (size_t)block * (size_t)bins);
    float* bank = (float*)malloc(sizeof(float) * (size_t)n_mels * (size_t)bins);
    float* mel = (float*)malloc(sizeof(float) * (size_t)block * (size_t)n_mels);
    feature_matrix_t out = *output;
    if (window == NULL || framed == NULL || power == NULL || bank == NULL || mel == NULL ||
        fbank_fft_init(&fft, n_fft) != 0) {
        goto done;
    }
    create_tricurvebank(n_mels, n_fft, channel->sample_rate, channel->low_freq, high, bank);
    if (fbank_melbank_init(&mb, bank, n_mels, n_fft) != 0 ||
        fbank_matrix_alloc(&out, rows, lfr_m * n_mels) != 0) {
        goto done;
    }
    fbank_hamming_window(window, L);

    for (int b0 = 0; b0 < frames; b0 += block) {
        const int nb = frames - b0 < block ? frames - b0 : block;
        for (int i = 0; i < nb; ++i) {
            float* x = framed + (size_t)i * (size_t)L;
            const int64_t start = (int64_t)(b0 + i) * shift;
            // Scaled samples, zeros past the end of the recording.
            const int64_t avail = (int64_t)num_samples - start;
            const int have = avail < 0 ? 0 : (avail < L ? (int)avail : L);
            const float* s = audio->samples + start;
            for (int j = 0; j < have; ++j) {
                x[j] = s[j] * 32768.0f;
            }
            for (int j = have; j < L; ++j) {
                x[j] = 0.0f;
            }
        }
        fbank_remove_dc_and_preemphasise_frames(framed, nb, L);
        for (int i = 0; i < nb; ++i) {
            float* x = framed + (size_t)i * (size_t)L;
            for (int j = 0; j < L; ++j) {
                x[j] *= window[j];
            }
        }
        fbank_fft_power(&fft, framed, nb, L, power);
        fbank_melbank_apply(&mb, power, nb, mel);
        for (int i = 0; i < nb; ++i) {
            fbank_place_frame(mel + (size_t)i * (size_t)n_mels, b0 + i, n_mels, lfr_m, lfr_n, &out);
        }
    }
    // Positions past the last frame repeat it; it is the last one the final
    // block computed.
    {
        const float* last = mel + (size_t)((frames - 1) % block) * (size_t)n_mels;
        for (int i = 0; i < rows; ++i) {
            for (int k = 0; k < lfr_m; ++k) {
                if ((int64_t)i * lfr_n + k >= frames) {
                    memcpy(out.data + (size_t)i * (size_t)out.cols + (size_t)k * (size_t)n_mels, last,
                           sizeof(float) * (size_t)n_mels);
                }
            }
        }
    }
    *output = out;
    out.data = NULL;
    result = 0;

done:
    free(out.data);
    fbank_melbank_free(&mb);
    fbank_fft_free(&fft);
    free(window);
    free(framed);
    free(power);
    free(bank);
    free(mel);
    return result;
}

// Checks the arguments, the configuration and the recording's rate.
static int fbank_check_inputs(const frontend_config_t* channel, const audio_data_t* audio,
                              const feature_matrix_t* output)
{
    if (channel == NULL || audio == NULL || audio->samples == NULL || output == NULL) {
        return -1;
    }
    if (fbank_check_channel(channel) != 0) {
        return -1;
    }
    // A recording of another rate would be analysed with the wrong bin
    // frequencies and frame durations.
    if (audio->sample_rate != 0 && audio->sample_rate != channel->sample_rate) {
        printf("Error: Audio sample rate %d Hz does not match the configured %d Hz\n",
               audio->sample_rate, channel->sample_rate);
        return -1;
    }
    return 0;
}

// Log-mel then low-frame-rate rows, without statistics.
static int fbank_stacked(const frontend_config_t* channel, const audio_data_t* audio,
                         feature_matrix_t* output)
{
    return fbank_log_mel_stacked(channel, audio, output);
}

int extract_fbank_lfr(const frontend_config_t* channel, const audio_data_t* audio,
                      feature_matrix_t* output)
{
    if (fbank_check_inputs(channel, audio, output) != 0) {
        return -1;
    }
    feature_matrix_t lfr = *output;
    if (fbank_stacked(channel, audio, &lfr) != 0) {
        return -1;
    }
    feature_matrix_update_stats(&lfr);
    *output = lfr;
    return 0;
}

// CMVN in place on the stacked rows with the statistics `shifts`/`scales`
// (statistics only when there are none).
static void fbank_cmvn_apply(feature_matrix_t* features, const float* shifts, const float* scales)
{
    if (shifts != NULL) {
        fbank_cmvn_normalise(features, shifts, scales, features);
    } else {
        feature_matrix_update_stats(features);
    }
}

// extract_fbank; the CMVN statistics it used (NULL when none was found) go
// to `used_shifts`/`used_scales` when given, else they are freed.
static int fbank_extract(const frontend_config_t* channel, const audio_data_t* audio,
                         feature_matrix_t* output, float** used_shifts, float** used_scales)
{
    if (fbank_check_inputs(channel, audio, output) != 0) {
        return -1;
    }
    feature_matrix_t features = *output;
    if (fbank_stacked(channel, audio, &features) != 0) {
        return -1;
    }
    // CMVN in place: the stacked rows become the output matrix.
    float* shifts = NULL;
    float* scales = NULL;
    fbank_cmvn_load_first(&shifts, &scales);
    fbank_cmvn_apply(&features, shifts, scales);
    if (used_shifts != NULL && used_scales != NULL) {
        *used_shifts = shifts;
        *used_scales = scales;
    } else {
        free(shifts);
        free(scales);
    }
    *output = features;
    return 0;
}

int extract_fbank(const frontend_config_t* channel, const audio_data_t* audio,
                  feature_matrix_t* output)
{
    return fbank_extract(channel, audio, output, NULL, NULL);
}

void fbank_memo_free(fbank_memo_t* memo)
{
    if (memo == NULL) {
        return;
    }
    free(memo->features.data);
    free(memo->shifts);
    free(memo->scales);
    memset(memo, 0, sizeof(*memo));
}

int extract_fbank_kept(const frontend_config_t* channel, const audio_data_t* audio,
                       feature_matrix_t* output, fbank_memo_t* memo)
{
    if (memo == NULL) {
        return extract_fbank(channel, audio, output);
    }
    fbank_memo_free(memo);
    feature_matrix_t features = *output;
    float* shifts = NULL;
    float* scales = NULL;
    if (fbank_extract(channel, audio, &features, &shifts, &scales) != 0) {
        return -1;
    }
    memo->channel = *channel;
    memo->samples = audio->samples;
    memo->num_samples = audio->num_samples;
    memo->sample_rate = audio->sample_rate;
    memo->shifts = shifts;
    memo->scales = scales;
    memo->features = features;
    *output = features;
    return 0;
}

// Whether the statistics loaded now are those the kept features were made with.
static bool fbank_memo_same_cmvn(const fbank_memo_t* memo, const float* shifts, const float* scales)
{
    if (shifts == NULL || memo->shifts == NULL) {
        return shifts == NULL && memo->shifts == NULL;
    }
    const size_t bytes = sizeof(float) * CMVN_DIM;
    return memcmp(shifts, memo->shifts, bytes) == 0 && memcmp(scales, memo->scales, bytes) == 0;
}

int extract_fbank_reuse(const frontend_config_t* channel, const audio_data_t* audio,
                        feature_matrix_t* output, fbank_memo_t* memo)
{
    if (memo == NULL || memo->features.data == NULL || channel == NULL || audio == NULL ||
        memcmp(&memo->channel, channel, sizeof(*channel)) != 0 || memo->samples != audio->samples ||
        memo->num_samples != audio->num_samples || memo->sample_rate != audio->sample_rate) {
        return extract_fbank(channel, audio, output);
    }
    if (fbank_check_inputs(channel, audio, output) != 0) {
        return -1;
    }
    // The kept features came from these samples and this channel, so the
    // stacked rows would be the same: only the CMVN statistics are loaded
    // again (with their lines), and the kept matrix serves when they match.
    float* shifts = NULL;
    float* scales = NULL;
    fbank_cmvn_load_first(&shifts, &scales);
    if (fbank_memo_same_cmvn(memo, shifts, scales)) {
        free(shifts);
        free(scales);
        *output = memo->features;
        memo->features.data = NULL;
        fbank_memo_free(memo);
        return 0;
    }
    feature_matrix_t features = *output;
    const int rc = fbank_stacked(channel, audio, &features);
    if (rc == 0) {
        fbank_cmvn_apply(&features, shifts, scales);
        *output = features;
    }
    free(shifts);
    free(scales);
    return rc;
}
