// Helpers shared by the frontend's stages (private to the application).
#pragma once

#include <cstddef>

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

// New matrix record of rows x cols (data from malloc; NULL data when empty).
// -1 when the allocation fails.
int fbank_matrix_alloc(feature_matrix_t* m, int rows, int cols);
