// encprobe: runs the speech-activity encoder once over the test recording
// and writes its result file and debug file.
#pragma once

#include "fbank.h"
#include "oru_encoder.h"

// Fixed names of the test. The program runs from the build folder.
#define ENCPROBE_AUDIO_PATH "../testsrc/sa1.wav"
#define ENCPROBE_MODEL_PATH "../models/vad_encoder_oru.oru"
#define ENCPROBE_RESULT_FILE "oru_encoder_test_output.txt"
#define ENCPROBE_DEBUG_FILE "build/oru_encoder_debug_output.txt"
#define ENCPROBE_REFERENCE_NAME "../python/ref_result/sa1_oru_encoder_output.npz"
#define ENCPROBE_MAX_BATCH_FRAMES 128

// The whole test: features, encoder, softmax, figures, both files. 0 or -1
// (also -1 when the result file could not be written completely).
int ladderrun_inference(void);

// Writes the result file (replaced). 0; -1 after one error line when the file
// cannot be created or a write or the close fails, or the result is unusable
// (NULL, negative counts, no data for a non-empty shape).
int save_inference_result(const oru_encoder_result_t* result, const char* path);

// Writes the debug file (replaced). 0; 1 when the file does not open (no
// message: the debug file is optional); -1 after one error line when the
// result is unusable or a write or the close fails.
int save_inference_debug_output(const feature_matrix_t* features, const oru_encoder_result_t* result,
                                const char* path);
