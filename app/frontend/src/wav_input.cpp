// WAV input through libsndfile.
#include "wav_input.h"

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// 16-bit samples per read of a 16-bit PCM file: large reads instead of the
// library's small float conversion buffer.
#define WAV_SHORT_CHUNK 32768

// Reads every frame as a float in [-1, 1). A 16-bit PCM file is read as its
// integers and scaled by 2^-15 here, which gives the same floats as the
// library's own conversion (an exact power-of-two scaling) in far fewer
// reads; other encodings go through the library's float read.
static sf_count_t wav_read_samples(SNDFILE* file, const SF_INFO* info, float* samples)
{
    if ((info->format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
        return sf_readf_float(file, samples, info->frames);
    }
    int16_t chunk[WAV_SHORT_CHUNK];
    sf_count_t done = 0;
    while (done < info->frames) {
        sf_count_t want = info->frames - done;
        if (want > WAV_SHORT_CHUNK) want = WAV_SHORT_CHUNK;
        const sf_count_t got = sf_readf_short(file, chunk, want);
        for (sf_count_t i = 0; i < got; ++i) {
            samples[done + i] = (float)chunk[i] * (1.0f / 32768.0f);
        }
        done += got;
        if (got != want) {
            break;
        }
    }
    return done;
}

int read_wav_file(const char* path, audio_data_t* audio)
{
    if (path == NULL || audio == NULL) {
        printf("Error: Invalid parameters for read_wav_file\n");
        return -1;
    }
    audio->samples = NULL;
    audio->num_samples = 0;
    audio->sample_rate = 0;

    SF_INFO info;
    memset(&info, 0, sizeof(info));
    SNDFILE* file = sf_open(path, SFM_READ, &info);
    if (file == NULL) {
        printf("Error: Could not open file %s\n", path);
        return -1;
    }
    // The buffer holds one float per frame: a file with several channels
    // would deliver frames x channels values into it.
    if (info.channels != 1) {
        printf("Error: %s has %d channels; only mono audio is supported\n", path, info.channels);
        sf_close(file);
        return -1;
    }
    if (info.frames <= 0 || info.frames > (sf_count_t)INT32_MAX) {
        printf("Error: %s has an unusable sample count (%lld)\n", path, (long long)info.frames);
        sf_close(file);
        return -1;
    }
    if (info.samplerate <= 0) {
        printf("Error: %s has an invalid sample rate (%d)\n", path, info.samplerate);
        sf_close(file);
        return -1;
    }

    float* samples = (float*)malloc((size_t)info.frames * sizeof(float));
    if (samples == NULL) {
        printf("Error: Out of memory for %lld samples of %s\n", (long long)info.frames, path);
        sf_close(file);
        return -1;
    }
    audio->num_samples = (int32_t)info.frames;
    sf_count_t got = wav_read_samples(file, &info, samples);
    sf_close(file);
    if (got != info.frames) {
        printf("Error: Could not read %s: %lld of %lld samples read\n", path, (long long)got,
               (long long)info.frames);
        free(samples);
        audio->samples = NULL;
        audio->num_samples = 0;
        return -1;
    }
    audio->samples = samples;
    audio->sample_rate = info.samplerate;
    return 0;
}

void free_audio_data(audio_data_t* audio)
{
    if (audio == NULL) {
        return;
    }
    if (audio->samples != NULL) {
        free(audio->samples);
        audio->samples = NULL;
        audio->num_samples = 0;
    }
}
