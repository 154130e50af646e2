// WAV input: a whole recording as float samples.
#pragma once

#include <cstdint>

// One float per sample in [-1, 1) as libsndfile's float read delivers it.
// `sample_rate` is the file's rate in Hz (0 when unknown, e.g. samples made
// in memory); the frontend refuses a known rate that differs from its own.
typedef struct audio_data_t {
    float* samples;
    int32_t num_samples;
    int32_t sample_rate;
} audio_data_t;

// What to do with a recording the frontend cannot analyse as it is.
#define WAV_CONVERT_HINT "convert it to 16 kHz mono, e.g. sox IN -r 16000 -c 1 OUT.wav"

// Reads a mono sound file into `audio` (samples owned by the record).
// 0 on success; -1 with an error line for a NULL argument, a file that does
// not open or is not a readable sound file (a second line gives the reason:
// a directory, an empty file, or the sound library's own), more than one
// channel, no samples or a short read. On failure `audio` holds no samples.
int read_wav_file(const char* path, audio_data_t* audio);

// The largest sample magnitude a recording may hold (full scale is 1): the
// filterbank's power spectrum of a frame is at most (400 x 2 x 1.97 x 32768
// x A)^2 x 2 in single precision (the samples times 32768, doubled at most by
// the DC removal, times 1.97 by the pre-emphasis, summed over 400 values by
// the FFT, real and imaginary parts squared and added), finite while A stays
// below 2.5e11. 2^37 leaves a margin.
#define WAV_SAMPLE_MAX_MAGNITUDE 137438953472.0

// A recording read from `path` must hold numbers the filterbank can analyse:
// floating-point encodings can store NaN or infinite samples, or finite ones
// so far beyond full scale (over WAV_SAMPLE_MAX_MAGNITUDE) that their
// features are infinite; either gives features the encoder refuses. 0, or -1
// after a line that names the file and the first such sample.
int wav_check_finite(const char* path, const audio_data_t* audio);

// Reads `path` as read_wav_file does (same error lines) and compares its
// samples with `known` instead of keeping them: 1 when the file holds exactly
// those samples at that rate, 0 when it does not, -1 when it cannot be read.
// A 16-bit file is compared chunk by chunk, without a buffer of its size.
int wav_file_matches(const char* path, const audio_data_t* known);

// Frees the samples (when set) and empties the record.
void free_audio_data(audio_data_t* audio);
