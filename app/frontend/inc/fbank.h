// Filterbank frontend: framing, DC removal, pre-emphasis, Hamming window,
// power spectrum, mel bank, log, low-frame-rate stacking and CMVN.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frontend_config.h"
#include "wav_input.h"

// Number of columns the CMVN statistics cover (independent of the configuration).
#define CMVN_DIM 400

// What CMVN statistics of real features can hold; a file outside these bounds
// is refused at load. A feature is the natural logarithm of a mel band's
// energy (a weighted mean of power values, the weights summing to 1),
// floored at ln(2^-23) = -15.942385. Its ceiling is that of a full-scale
// frame of the frontend's 400 samples: samples (at most 1 in magnitude) times
// 32768, at most doubled by the DC removal, times 1.97 by the pre-emphasis,
// at most 400 x 1.97 x 65536 summed in an FFT bin, squared:
// ln((400 x 1.97 x 65536)^2) = 35.519706 (the statistics file serves the
// default configuration's 400 columns; longer frames would reach higher).
// So every column's mean lies in
// [-15.942385, 35.519706] and its shift (minus the mean) in
// [-35.519706, 15.942385]; a column's (population) standard deviation is at
// most half the span, 25.731046, so its scale (one over the deviation) is at
// least 0.038864. A small margin absorbs the rounding of the statistics to
// text and back. A scale above 1e4 is a column whose deviation is under 1e-4
// over a whole recording: it did not vary at all (digital silence, a constant
// signal), and its normalised values would be its rounding noise magnified.
// A scale of 0 or below (the shift and scale sections swapped give negative
// scales) is no deviation at all.
#define FBANK_FEATURE_FLOOR (-15.942385f)  // ln(2^-23)
#define FBANK_FEATURE_CEILING 35.519706f   // ln((400 x 1.97 x 65536)^2)
#define CMVN_BOUND_MARGIN 1e-3f
#define CMVN_SHIFT_MIN (-FBANK_FEATURE_CEILING - CMVN_BOUND_MARGIN)
#define CMVN_SHIFT_MAX (-FBANK_FEATURE_FLOOR + CMVN_BOUND_MARGIN)
#define CMVN_SCALE_MIN (2.0f / (FBANK_FEATURE_CEILING - FBANK_FEATURE_FLOOR) - CMVN_BOUND_MARGIN)
#define CMVN_SCALE_MAX 1e4f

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

// Frees what the memo keeps and empties it.
void fbank_memo_free(fbank_memo_t* memo);

// A finished row (after CMVN) handed on: values, its index, the column count.
typedef void (*fbank_row_fn)(void* ctx, const float* values, int index, int cols);

// How an extraction delivers its result, besides the plain matrix. At most
// one of them at a time (zero-initialise the record, then set one).
typedef struct fbank_options_t {
    // The stacked log-mel rows without CMVN (the rows the CMVN statistics are
    // computed from); no statistics file is read.
    bool skip_cmvn;
    // The result is kept in `keep` (what it held is freed first): `output`
    // and the memo then share one matrix, which the memo owns.
    fbank_memo_t* keep;
    // When `reuse` holds features of this very channel and these samples, the
    // CMVN statistics are loaded as the plain extraction loads them (same
    // lines) and, when they are the ones applied then, `output` takes over the
    // kept matrix (the caller owns it from then on, the memo is emptied);
    // otherwise the features are computed. Same results and lines either way.
    fbank_memo_t* reuse;
    // No matrix: each finished row goes to row_fn(row_ctx, values, index,
    // cols) in order, and `output` receives the shape and the figures (min,
    // max, mean; data NULL). Same values, figures and lines as the matrix.
    fbank_row_fn row_fn;
    void* row_ctx;
} fbank_options_t;

// The whole pipeline on one recording, with `options` (NULL: none). On
// success `output` receives a new matrix of ceil(frames / lfr_n) rows of
// lfr_m x n_mels values; on failure (-1) it is left unchanged. Options that
// ask for more than one way of delivery, or a row context without a row
// function, are refused with a line.
int extract_fbank_with(const frontend_config_t* channel, const audio_data_t* audio,
                       feature_matrix_t* output, const fbank_options_t* options);

// What a program checks of a recording read from `path` before it runs the
// frontend on it, with one line naming the file and the reason (standard
// output and error) for each refusal: its rate must be the channel's (a
// known rate; the line says how to convert), and it must hold at least one
// whole analysis frame (frame_length samples; the pipeline itself makes one
// zero-padded frame of a recording a little shorter, of which nothing can
// be told). `channel` NULL: the default configuration. 0 or -1.
int fbank_check_recording(const char* path, const audio_data_t* audio, const frontend_config_t* channel);

// extract_fbank_with without options.
int extract_fbank(const frontend_config_t* channel, const audio_data_t* audio,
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
// "../models/am.mvn", "models/am.mvn", "./models/am.mvn"; without a usable
// one, -1 after a line naming the file (or the paths searched). 0 or -1.
int apply_cmvn(const frontend_config_t* channel, const feature_matrix_t* input,
               feature_matrix_t* output);

// Loads CMVN_DIM shifts and CMVN_DIM scales (new arrays, freed with free()).
// 0, or -1 for a file that does not open (silently), has the wrong counts, or
// holds a value no features give (a line names the file, the column and the
// value: a scale not above 0, or outside CMVN_SCALE_MIN..CMVN_SCALE_MAX, a
// shift outside CMVN_SHIFT_MIN..CMVN_SHIFT_MAX).
int load_cmvn(const char* path, float** shifts, float** scales);

// The statistics files the frontend looks for, in the order it tries them:
// path `i` (0, 1, ...), NULL past the last. A program that writes a file
// compares it with each, since the frontend may read any of them.
const char* fbank_cmvn_search_path(int i);

// Why CMVN statistics cannot come from real features, as one line's text
// (column numbers from 1) into `why` of `size` bytes: 0 when every value is
// within the bounds above, else -1.
int cmvn_check_values(const float* shifts, const float* scales, char* why, size_t size);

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
