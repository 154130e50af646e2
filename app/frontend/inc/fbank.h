// Filterbank frontend: framing, DC removal, pre-emphasis, Hamming window,
// power spectrum, mel bank, log, low-frame-rate stacking and CMVN.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "frontend_config.h"
#include "wav_input.h"

// Number of columns the CMVN statistics cover (independent of the configuration).
#define CMVN_DIM 400

// rows x cols floats, row-major, owned by whoever holds the record (free()).
// min, max and mean are over all values; an empty matrix keeps what it had.
typedef struct feature_matrix_t {
    float* data;
    int32_t rows;
    int32_t cols;
    float min;
    float max;
    float mean;
} feature_matrix_t;

// The whole pipeline on one recording. On success `output` receives a new
// matrix of ceil(frames / lfr_n) rows of lfr_m x n_mels values; on failure
// (-1) it is left unchanged.
int extract_fbank(const frontend_config_t* channel, const audio_data_t* audio,
                  feature_matrix_t* output);

// The features of one extraction kept for a later one on the same samples
// with the same channel, which then takes them over instead of computing
// them again. The samples must stay unchanged while features are kept.
typedef struct fbank_memo_t {
    frontend_config_t channel;  // the channel they were made with
    const float* samples;       // the recording they were made from
    int32_t num_samples;
    int32_t sample_rate;
    float* shifts;              // CMVN statistics applied (NULL: none was found)
    float* scales;
    feature_matrix_t features;  // NULL data: nothing kept
} fbank_memo_t;

// extract_fbank that keeps its result in `memo` (freeing what it held):
// `output` and the memo then share one matrix, which the memo owns.
int extract_fbank_kept(const frontend_config_t* channel, const audio_data_t* audio,
                       feature_matrix_t* output, fbank_memo_t* memo);

// Rows of an extraction shown to another thread while they are made: `data`,
// `rows` and `cols` once the matrix is there, then `ready` rows finished (in
// order: normalised and counted in the figures). The extraction neither
// writes nor reads a published row again, so the other thread may write over
// it; row 0's first values are kept in `first` for the lines that show them.
// The extraction only publishes; whoever runs it closes the record when no
// more rows will come.
typedef struct fbank_progress_t {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    float* data;
    int32_t rows;
    int32_t cols;
    int32_t ready;
    bool closed;
    float first[5];
} fbank_progress_t;

void fbank_progress_init(fbank_progress_t* progress);
void fbank_progress_destroy(fbank_progress_t* progress);
void fbank_progress_publish(fbank_progress_t* progress, int ready);
void fbank_progress_close(fbank_progress_t* progress);
// Waits until `need` rows are ready: their count, or -1 when the record was
// closed with fewer.
int fbank_progress_wait(fbank_progress_t* progress, int need);

// extract_fbank_kept with the rows published to `progress` as they are made
// (the statistics' lines come where extract_fbank prints them).
int extract_fbank_kept_progress(const frontend_config_t* channel, const audio_data_t* audio,
                                feature_matrix_t* output, fbank_memo_t* memo, fbank_progress_t* progress);

// The features extract_fbank would make, kept in `memo`, made without a
// line: for work done ahead of the step that shows it (which then takes them
// with extract_fbank_reuse, where the statistics are loaded again with their
// lines). The statistics come from the same search path. 0, or -1 (nothing
// kept) wherever extract_fbank would fail or print an error.
int extract_fbank_quiet(const frontend_config_t* channel, const audio_data_t* audio, fbank_memo_t* memo);

// extract_fbank for a caller that may find its result kept: when `memo` holds
// features of this very channel and these samples, the CMVN statistics are
// loaded as extract_fbank loads them (same lines) and, when they are the ones
// applied then, `output` takes over the kept matrix (the caller owns it from
// then on, the memo is emptied); otherwise the features are computed.
// Same results and lines as extract_fbank either way.
int extract_fbank_reuse(const frontend_config_t* channel, const audio_data_t* audio,
                        feature_matrix_t* output, fbank_memo_t* memo);

// Frees what the memo keeps and empties it.
void fbank_memo_free(fbank_memo_t* memo);

// extract_fbank row by row, without the whole matrix: each finished row
// (after CMVN) goes to fn(ctx, values, index, cols) in order. `info` receives
// the shape and the statistics (min, max, mean; data NULL). Same values,
// statistics and lines as extract_fbank. 0 or -1 (no row then).
typedef void (*fbank_row_fn)(void* ctx, const float* values, int index, int cols);
int extract_fbank_rows(const frontend_config_t* channel, const audio_data_t* audio,
                       feature_matrix_t* info, fbank_row_fn fn, void* ctx);

// extract_fbank without its CMVN stage: the stacked log-mel rows that the
// CMVN statistics are computed from.
int extract_fbank_lfr(const frontend_config_t* channel, const audio_data_t* audio,
                      feature_matrix_t* output);

// Power spectrum of `num_frames` frames of `frame_length` values, each zero
// padded to `n_fft`: num_frames x n_fft/2 values re^2 + im^2 (Nyquist bin
// dropped), floored at 1e-10. 0 or -1.
int compute_power_spectrum(const float* frames, int num_frames, int frame_length, int n_fft,
                           float* output);

// Triangular mel bank: n_mels rows of n_fft/2 weights, each non-empty row
// normalised to sum 1.
void create_tricurvebank(int n_mels, int n_fft, int sample_rate, float low_freq,
                         float high_freq, float* output);

// Log mel energies: output[t][m] = ln(max(sum_j power[t][j] bank[m][j], 2^-23)).
void apply_tricurvebank(const float* power, int num_frames, int n_mels, int n_fft,
                        const float* bank, float* output);

// Low-frame-rate stacking of lfr_m rows every lfr_n rows, the last row
// repeated past the end. 0 or -1.
int apply_lfr(const frontend_config_t* channel, const feature_matrix_t* input,
              feature_matrix_t* output);

// Column-wise (x + shift) * scale with the statistics file found first of
// "../models/am.mvn", "models/am.mvn", "./models/am.mvn"; without one, a copy
// of the input after a warning. 0 or -1.
int apply_cmvn(const frontend_config_t* channel, const feature_matrix_t* input,
               feature_matrix_t* output);

// Loads CMVN_DIM shifts and CMVN_DIM scales (new arrays, freed with free()).
// 0, or -1 for a file that does not open (silently) or has the wrong counts.
int load_cmvn(const char* path, float** shifts, float** scales);

// raw: a 1 x num_samples view of the caller's samples (no copy);
// scaled: a new 1 x num_samples matrix of the samples times 32768. 0 or -1.
int preprocess_audio(const audio_data_t* audio, feature_matrix_t* raw, feature_matrix_t* scaled);

// Fills min, max and mean of a matrix from its values (kept when empty).
void feature_matrix_update_stats(feature_matrix_t* matrix);

// Framing with or without snipped edges: a new frames x frame_length buffer
// (positions past the end are 0) and its frame count, or NULL.
float* kaldi_get_strided(const float* samples, int num_samples, int frame_length,
                         int frame_shift, int snip_edges, int* num_frames);

// Dither, DC removal, pre-emphasis and the configured window ("hamming", else
// the povey window) on each frame in place. 0, or -1 for bad arguments.
int kaldi_apply_window_processing(float* frames, int num_frames, int frame_length,
                                  const frontend_config_t* config);
