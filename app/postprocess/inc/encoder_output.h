// Encoder output held in memory and the stored encoder-output file.
//
// The stored file is raw little-endian float32, no header: 644 frames of 248
// values in row order, exactly 638848 bytes. Column 0 of each frame is the
// silence logit, column 1 the speech logit; further columns are ignored by the
// post-processing.
#pragma once

#include <cstddef>

// Shape of the stored encoder-output file.
constexpr int ENCODER_OUTPUT_FRAMES = 644;
constexpr int ENCODER_OUTPUT_DIMS = 248;
constexpr int ENCODER_OUTPUT_VALUES = ENCODER_OUTPUT_FRAMES * ENCODER_OUTPUT_DIMS;  // 159712
constexpr size_t ENCODER_OUTPUT_BYTES = sizeof(float) * ENCODER_OUTPUT_VALUES;      // 638848

// Size of the loader's name buffer (names of at most 1023 characters).
constexpr size_t ENCODER_OUTPUT_NAME_MAX = 1024;

// `frames` rows of `dims` floats, row-major. Filled by the loaders (owned,
// released by free_encoder_output) or pointing at the encoder context's result
// (not owned).
typedef struct {
    float* data;
    int frames;
    int dims;
} encoder_output_t;

// Maps the name to its raw twin (the first ".npz" becomes ".raw" and the name
// ends there; without ".npz", ".raw" is appended) and loads that file.
// 0 or -1.
int load_npz_encoder_output(const char* name, encoder_output_t* output);

// Loads a stored encoder-output file of exactly ENCODER_OUTPUT_BYTES bytes.
// 0 or -1; on failure `output` holds no data.
int load_raw_encoder_output(const char* path, encoder_output_t* output);

// Frees the data of a loaded output and zeroes all three fields.
void free_encoder_output(encoder_output_t* output);
