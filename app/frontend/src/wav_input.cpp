// WAV input through libsndfile.
#include "wav_input.h"

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    sf_count_t got = sf_readf_float(file, samples, info.frames);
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
