// The frontend test: configuration, audio preprocessing, filterbank extraction
// and a validation run with a fixed configuration that writes
// "c_frontend_validation.txt" and "c_frontend_output.txt". Shared by vadprobe
// and the frontend test program.
#pragma once

#include "fbank.h"

// Runs the four steps on one WAV file. 0, or -1 after the failed step's lines.
int test_frontend(const char* audio_path);

// Writes one line per matrix row, values "%f" separated by one blank. 0, or -1
// (after an error line) when the file cannot be opened or written.
int write_feature_matrix_file(const char* path, const feature_matrix_t* matrix);
