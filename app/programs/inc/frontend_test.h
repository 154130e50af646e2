// The frontend test: configuration, audio preprocessing, filterbank extraction
// and a validation run with a fixed configuration that writes
// "c_frontend_validation.txt" and "c_frontend_output.txt". Shared by vadprobe
// and the frontend test program.
#pragma once

#include <pthread.h>

#include "fbank.h"

// What the steps of one program run share: the recording, read once (a later
// step reads the file again only to check that it still holds exactly those
// samples), and the features of the default channel, kept for a later step
// that extracts them from the same samples again.
typedef struct frontend_share_t {
    const char* audio_path;  // the path `audio` was read from (NULL: none yet)
    audio_data_t audio;
    bool audio_lent;  // `audio` belongs to another share: freeing this one leaves it
    fbank_memo_t fbank;
    fbank_memo_t validation;  // the validation step's features, made ahead of it
    // Where the filterbank step publishes the rows of the features it keeps
    // as they are made (NULL: nowhere).
    fbank_progress_t* progress;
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

// Sets `to` up for a step that runs beside the steps still using `from`: the
// recording is lent (it stays `from`'s, which must outlive `to`'s use of it)
// and the kept features move to `to` (frontend_share_pass_features moves
// features kept later).
void frontend_share_lend(frontend_share_t* from, frontend_share_t* to);
void frontend_share_pass_features(frontend_share_t* from, frontend_share_t* to);

// The validation step's features made on a thread of their own while the
// caller goes on with the steps before it (they depend on the recording
// alone). Nothing is shown or written from the thread: the validation step,
// run later with the share, shows its lines and writes its files as ever,
// and takes these features when they are the ones it would make.
typedef struct frontend_validation_ahead_t {
    pthread_t thread;
    audio_data_t audio;  // the share's recording, lent
    fbank_memo_t made;
    int result;
    bool running;
} frontend_validation_ahead_t;

// Starts making them from the recording in `share` (which must stay
// unchanged until the join). False when they cannot be made ahead: the step
// then makes them itself.
bool frontend_validation_ahead_start(frontend_validation_ahead_t* ahead, const frontend_share_t* share);
// Waits for the thread; with `keep`, what it made goes to share->validation
// for the validation step, else it is dropped.
void frontend_validation_ahead_join(frontend_validation_ahead_t* ahead, frontend_share_t* share, bool keep);

// Runs the four steps on one WAV file. 0, or -1 after the failed step's lines.
int test_frontend(const char* audio_path);

// test_frontend with the recording and the default channel's features left in
// `share` for the steps that follow (the same lines and files).
int test_frontend_shared(const char* audio_path, frontend_share_t* share);

// test_frontend_shared in three parts, for a caller that starts other work
// between them: the heading with the configuration and preprocessing steps
// (the recording is in `share` after it), the filterbank step (the features
// are in `share` after it), then the validation step with its files and the
// closing line. Each 0, or -1 after its lines.
int test_frontend_begin(const char* audio_path, frontend_share_t* share);
int test_frontend_fbank(const char* audio_path, frontend_share_t* share);
int test_frontend_validation(const char* audio_path, frontend_share_t* share);

// Writes one line per matrix row, values "%f" separated by one blank. 0, or -1
// (after an error line) when the file cannot be opened or written.
int write_feature_matrix_file(const char* path, const feature_matrix_t* matrix);
