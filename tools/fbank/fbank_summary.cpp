// fbank_summary [--recording] WAV: runs the filterbank frontend (with CMVN when
// models/am.mvn is found from the working directory) on one recording and
// prints what it produced.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend.h"

// Reads the recording, sets up the frontend, checks the sound, then extracts and prints the
// features. Returns 2 without a path, 1 when a step fails and 0 otherwise; each exit releases the
// audio and the channel acquired by then.
int main(int argc, char** argv)
{
    const char* path = NULL;
    // The flag is accepted and changes nothing. Any other argument is taken as the path, and the
    // last one wins.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--recording") == 0) {
            continue;
        }
        path = argv[i];
    }
    if (path == NULL) {
        printf("usage: %s [--recording] WAV\n", argv[0]);
        return 2;
    }

    audio_data_t audio = {NULL, 0, 0};
    if (read_wav_file(path, &audio) != 0) {
        return 1;
    }
    frontend_config_t* channel = frontend_channel_init(NULL);
    if (channel == NULL) {
        free_audio_data(&audio);
        return 1;
    }
    if (wav_check_finite(path, &audio) != 0 || fbank_check_recording(path, &audio, channel) != 0) {
        frontend_channel_free(channel);
        free_audio_data(&audio);
        return 1;
    }
    printf("Recording: %s\n", path);
    printf("  Samples: %d at %d Hz (%.3f s)\n", audio.num_samples, audio.sample_rate,
           (double)audio.num_samples / audio.sample_rate);
    printf("Frontend: %d-sample frames every %d samples, %d-point FFT, %d mel bands, LFR m=%d n=%d\n",
           channel->frame_length, channel->frame_shift, channel->n_fft, channel->n_mels,
           channel->lfr_m, channel->lfr_n);

    feature_matrix_t features = {NULL, 0, 0, 0.0f, 0.0f, 0.0f};
    // Only the extraction is timed; reading the file and setting up the channel stay outside.
    auto t0 = std::chrono::steady_clock::now();
    int rc = extract_fbank(channel, &audio, &features);
    auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) {
        printf("Error: Fbank extraction failed\n");
        frontend_channel_free(channel);
        free_audio_data(&audio);
        return 1;
    }
    double secs = std::chrono::duration<double>(t1 - t0).count();
    printf("Fbank features (with LFR and CMVN):\n");
    printf("  Shape: [%d, %d]\n", features.rows, features.cols);
    printf("  Range: [%.6f, %.6f]\n", features.min, features.max);
    printf("  Mean: %.6f\n", features.mean);
    if (features.cols > 4) {
        printf("  First 5 values: [%.6f, %.6f, %.6f, %.6f, %.6f]\n", features.data[0],
               features.data[1], features.data[2], features.data[3], features.data[4]);
    }
    // A coarse loudness trace: the mean of the first stacked frame's bands
    // over each 100 ms, so that speech and pauses show at a glance.
    printf("  Mean normalised log-mel energy per 100 ms:\n   ");
    // Ten rows make 100 ms when rows are 10 ms apart, so a change of frame_shift or lfr_n needs
    // this step changed too.
    const int step = 10;
    for (int r = 0; r < features.rows; r += step) {
        double sum = 0.0;
        int count = 0;
        // The last group may be shorter: 25 rows give groups of 10, 10 and 5, and dividing by
        // count keeps its mean right.
        for (int k = r; k < r + step && k < features.rows; ++k) {
            for (int c = 0; c < channel->n_mels; ++c) {
                sum += features.data[(size_t)k * features.cols + c];
                ++count;
            }
        }
        double v = sum / count;
        // Both bounds are exclusive: 0.7 prints '#', 0.5 prints '+' and -0.5 prints '.'.
        putchar(v > 0.5 ? '#' : v > -0.5 ? '+' : '.');
    }
    // Seconds of sound over seconds of work: 10 s extracted in 20 ms prints 500x.
    printf("\n  Time: %.3f ms (%.0fx real time)\n", secs * 1e3,
           ((double)audio.num_samples / audio.sample_rate) / secs);
    free(features.data);
    frontend_channel_free(channel);
    free_audio_data(&audio);
    return 0;
}
