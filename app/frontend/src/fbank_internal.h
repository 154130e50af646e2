// Helpers shared by the frontend's stages (private to the application).
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <cstdio>

#include "fbank.h"

// Pre-emphasis coefficient and the floors of the power spectrum and mel energies.
#define FBANK_PREEMPH 0.97f
#define FBANK_POWER_FLOOR 1e-10f
#define FBANK_MEL_FLOOR 1.1920929e-07f  // 2^-23

// Hamming window of `frame_length` points: 0.54 - 0.46 cos(n 2pi / (L - 1)),
// the angle worked out in double and rounded to float before the cosine.
void fbank_hamming_window(float* window, int frame_length);

// DC removal then pre-emphasis of one frame in place.
void fbank_remove_dc_and_preemphasise(float* frame, int frame_length);
// The same on `num_frames` consecutive frames, with the same results.
void fbank_remove_dc_and_preemphasise_frames(float* frames, int num_frames, int frame_length);

// New matrix record of rows x cols (data from malloc; NULL data when empty).
// -1 when the allocation fails.
int fbank_matrix_alloc(feature_matrix_t* m, int rows, int cols);

// One real-to-complex FFT plan with its buffers, made once and run per frame.
typedef struct fbank_fft_t {
    int n_fft;
    float* in;
    fftwf_complex* out;
    fftwf_plan plan;
} fbank_fft_t;

int fbank_fft_init(fbank_fft_t* fft, int n_fft);
void fbank_fft_free(fbank_fft_t* fft);
// Power spectra of `num_frames` frames (n_fft/2 values each, floored).
void fbank_fft_power(fbank_fft_t* fft, const float* frames, int num_frames, int frame_length,
                     float* output);

// Mel bank with the run of non-zero weights of each band.
typedef struct fbank_melbank_t {
    int n_mels;
    int bins;
    const float* weights;  // n_mels x bins
    int* first;            // first non-zero bin of each band
    int* end;              // one past its last non-zero bin
} fbank_melbank_t;

int fbank_melbank_init(fbank_melbank_t* bank, const float* weights, int n_mels, int n_fft);
void fbank_melbank_free(fbank_melbank_t* bank);
void fbank_melbank_apply(const fbank_melbank_t* bank, const float* power, int num_frames,
                         float* output);

// Low-frame-rate stacking without statistics (arguments already checked).
int fbank_lfr_stack(int lfr_m, int lfr_n, const feature_matrix_t* input, feature_matrix_t* output);

// Loads the statistics from the first file of the search path that holds
// valid ones; NULL (after one error line naming the file) when none does.
const char* fbank_cmvn_load_first(float** shifts, float** scales);
// The same with the lines written to `out` instead (none when NULL).
const char* fbank_cmvn_load_first_to(FILE* out, float** shifts, float** scales);

// One row of fbank_cmvn_normalise: y = (x + shift) * scale over the first
// 400 columns, the rest copied; `y` may be `x`.
void fbank_cmvn_row(const float* x, float* y, int cols, const float* shifts, const float* scales);

// y = (x + shift) * scale over the first 400 columns, the rest copied; `out`
// may be `in`. Fills the statistics of `out`.
void fbank_cmvn_normalise(const feature_matrix_t* in, const float* shifts, const float* scales,
                          feature_matrix_t* out);

// Running statistics over matrix rows: minimum, maximum and the sum, kept in
// extended precision across rows (each row summed in double).
typedef struct fbank_stats_t {
    float min;
    float max;
    long double sum;
    size_t count;
} fbank_stats_t;

void fbank_stats_begin(fbank_stats_t* s);
void fbank_stats_add_row(fbank_stats_t* s, const float* row, int n);
// fbank_stats_add_row in two steps: a row's own figures (n > 0), which do
// not depend on the rows before it and may be formed on any thread, then
// their merge into the running figures, in row order (with the row itself,
// for the rows that take the plain form).
typedef struct fbank_row_figures_t {
    double total;
    float lo;
    float hi;
} fbank_row_figures_t;
void fbank_stats_row_figures(const float* row, int n, fbank_row_figures_t* f);
void fbank_stats_add_figures(fbank_stats_t* s, const fbank_row_figures_t* f, const float* row, int n);
// Writes min, max and mean into the matrix (nothing when no value was added).
void fbank_stats_finish(const fbank_stats_t* s, feature_matrix_t* m);
