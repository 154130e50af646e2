// The filterbank pipeline on a whole recording.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fbank_internal.h"

// Refuses configurations the pipeline cannot run: the window divides by
// frame_length - 1, frames are cut with frame_shift, the FFT holds a frame.
static int fbank_check_channel(const frontend_config_t* c)
{
    // The first failing check sets the reason, so only one message is printed even when several
    // fields are wrong.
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
        // The product is the column count of the stacked matrix, which is kept in an int; the
        // check multiplies in 64 bits so that it cannot overflow itself.
        why = "lfr_m x n_mels is too large";
    }
    if (why != NULL) {
        printf("Error: Invalid frontend configuration: %s\n", why);
        return -1;
    }
    return 0;
}

// Writes *output only after every stage has succeeded, so a failed call leaves the caller's record
// as it was. On success the caller owns output->data and releases it with free; a pointer already
// held there is replaced, not freed.
int extract_fbank_lfr(const frontend_config_t* channel, const audio_data_t* audio,
                      feature_matrix_t* output)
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
        // A recording rate of 0 does not get here: it is accepted and analysed at the configured
        // rate.
        printf("Error: Audio sample rate %d Hz does not match the configured %d Hz\n",
               audio->sample_rate, channel->sample_rate);
        return -1;
    }
    // A high_freq of zero or below selects half the sample rate, for example 8000 Hz at 16000 Hz.
    const float high = channel->high_freq > 0.0f ? channel->high_freq
                                                 : (float)channel->sample_rate * 0.5f;
    const int L = channel->frame_length;
    const int shift = channel->frame_shift;
    const int n_fft = channel->n_fft;
    const int n_mels = channel->n_mels;
    // The bin at half the sample rate is left out: n_fft = 512 gives bins 0 to 255. The spectrum
    // and the mel bank derive the same count from n_fft, and the buffers here are sized by it.
    const int bins = n_fft / 2;
    const int num_samples = audio->num_samples;

    // Frames with snipped edges; truncating division, as a recording a little
    // shorter than one frame still gives one zero-padded frame.
    const int frames = (num_samples - L) / shift + 1;
    // With L = 400 and shift = 160, 300 samples give -100 / 160 = 0, plus 1, so one frame; 240
    // samples give -1 + 1 = 0 and are refused.
    if (frames <= 0) {
        return -1;
    }

    int result = -1;
    float* window = (float*)malloc(sizeof(float) * (size_t)L);
    float* framed = (float*)malloc(sizeof(float) * (size_t)frames * (size_t)L);
    // Declared before the first goto, since C++ forbids jumping over an initialisation; the NULL
    // values let the cleanup free all of them at any stage.
    float* power = NULL;
    float* bank = NULL;
    feature_matrix_t fbank = {NULL, 0, 0, 0.0f, 0.0f, 0.0f};
    feature_matrix_t lfr = {NULL, 0, 0, 0.0f, 0.0f, 0.0f};
    if (window == NULL || framed == NULL) {
        goto done;
    }
    fbank_hamming_window(window, L);
    for (int i = 0; i < frames; ++i) {
        float* x = framed + (size_t)i * (size_t)L;
        const int64_t start = (int64_t)i * shift;
        for (int j = 0; j < L; ++j) {
            const int64_t k = start + j;
            x[j] = k < num_samples ? audio->samples[k] * 32768.0f : 0.0f;
        }
        // Must come before the window: the mean has to be that of the unweighted samples.
        fbank_remove_dc_and_preemphasise(x, L);
        for (int j = 0; j < L; ++j) {
            x[j] *= window[j];
        }
    }

    power = (float*)malloc(sizeof(float) * (size_t)frames * (size_t)bins);
    if (power == NULL || compute_power_spectrum(framed, frames, L, n_fft, power) != 0) {
        goto done;
    }
    // Released before the bank and the mel matrix are allocated, to hold down the peak memory; the
    // NULL keeps the cleanup from freeing it twice.
    free(framed);
    framed = NULL;

    bank = (float*)malloc(sizeof(float) * (size_t)n_mels * (size_t)bins);
    if (bank == NULL || fbank_matrix_alloc(&fbank, frames, n_mels) != 0) {
        goto done;
    }
    create_tricurvebank(n_mels, n_fft, channel->sample_rate, channel->low_freq, high, bank);
    apply_tricurvebank(power, frames, n_mels, n_fft, bank, fbank.data);
    feature_matrix_update_stats(&fbank);

    if (apply_lfr(channel, &fbank, &lfr) != 0) {
        goto done;
    }
    *output = lfr;
    result = 0;

done:
    // Success passes here too. The stacked matrix is not freed, because its data now belongs to
    // *output.
    free(window);
    free(framed);
    free(power);
    free(bank);
    free(fbank.data);
    return result;
}

int extract_fbank(const frontend_config_t* channel, const audio_data_t* audio,
                  feature_matrix_t* output)
{
    if (output == NULL) {
        return -1;
    }
    feature_matrix_t lfr = {NULL, 0, 0, 0.0f, 0.0f, 0.0f};
    if (extract_fbank_lfr(channel, audio, &lfr) != 0) {
        return -1;
    }
    // The normalisation works on a copy of the record, so the caller's fields change only when it
    // succeeds.
    feature_matrix_t normalised = *output;
    int rc = apply_cmvn(channel, &lfr, &normalised);
    free(lfr.data);
    if (rc != 0) {
        return -1;
    }
    *output = normalised;
    return 0;
}
