// The frontend test: configuration, audio preprocessing, filterbank extraction
// and a validation run with a fixed configuration that writes
// "c_frontend_validation.txt" and "c_frontend_output.txt" (as side files:
// each put in place only when whole, side_file.h). Shared by vadprobe and the
// frontend test program.
#pragma once

#include "fbank.h"

// What the steps of one program run share: the recording, read once (a later
// step reads the file again only to check that it still holds exactly those
// samples), and the features of the default channel, kept for a later step
// that extracts them from the same samples again.
typedef struct frontend_share_t {
    const char* audio_path;  // the path `audio` was read from (NULL: none yet)
    audio_data_t audio;
    fbank_memo_t fbank;
    // The preprocessing of `audio`, kept for a later step on it: both views'
    // shapes and statistics (data NULL) and the amplified samples' first values.
    bool preprocessed;
    feature_matrix_t raw;
    feature_matrix_t scaled;
    float scaled_first[5];
} frontend_share_t;

// The recording at `path` for one step, with read_wav_file's lines on
// failure: the shared one when it came from the same path and the file still
// holds it, else read anew (and shared when nothing is yet). `*owned` tells
// whether the caller frees it (free_audio_data). `share` may be NULL. 0 or -1.
int frontend_share_audio(frontend_share_t* share, const char* path, audio_data_t* audio, bool* owned);

// Frees what the share holds and empties it.
void frontend_share_free(frontend_share_t* share);

// Whether the files of the validation step can be written (side_file_check
// on each): 0, or -1 after their lines. For a program that checks before its
// work what would otherwise fail only at the last step.
int frontend_test_check_files(void);

// Moves the run's console lines to standard error when a file of the
// validation step is standard output's file (app_console_off_output): the
// file then holds its own text alone. For a program's main, before it prints.
void frontend_test_console_off_files(void);

// Runs the four steps on one WAV file. 0, or -1 after the failed step's lines.
int test_frontend(const char* audio_path);

// test_frontend with the recording and the default channel's features left in
// `share` for the steps that follow (the same lines and files).
int test_frontend_shared(const char* audio_path, frontend_share_t* share);

// Writes one line per matrix row, values "%f" separated by one blank, as a
// side file (side_file.h): put in place only when whole. 0, or -1 (after its
// lines) when the file cannot be written; what was at the path then stays.
int write_feature_matrix_file(const char* path, const feature_matrix_t* matrix);
