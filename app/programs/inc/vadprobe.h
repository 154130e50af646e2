// Stages of the vadprobe debug program: the command line, the step-by-step
// frontend debug, the inference component test and the printing aids.
#pragma once

#include <cstdio>

#include "fbank.h"
#include "frontend_test.h"

#define VADPROBE_DEFAULT_AUDIO "testsrc/sa1.wav"
#define VADPROBE_DEFAULT_MODEL "models/vad_encoder_oru.oru"
#define VADPROBE_SEGMENTS_DIR "build"
#define VADPROBE_SEGMENTS_FILE VADPROBE_SEGMENTS_DIR "/vad_segments.txt"

typedef struct vadprobe_args_t {
    const char* audio_path;
    const char* model_path;
    int debug_frontend;  // "--debug-frontend" anywhere
    int show_help;       // "--help" or "-h" as the first argument
    const char* unknown_option;  // the first argument that reads as an option it does not know, or NULL
} vadprobe_args_t;

// Arguments by position: 1 the WAV file, 2 the model file, later ones ignored;
// "--debug-frontend" in any position selects the step-by-step debug. "--help"
// or "-h" asks for the usage as the first argument and is the model file as
// the second; any other argument that reads as an option
// (program_options.h) is refused.
void vadprobe_parse_args(int argc, char** argv, vadprobe_args_t* args);
void vadprobe_print_usage(FILE* out, const char* program);

// The whole program. 0 when every stage succeeded (or after the usage), else -1.
int vadprobe_main(int argc, char** argv);

// The program's stages after the command line, in order: the checks of
// vadprobe_preflight, the frontend test (or the step-by-step debug), the
// inference and the post-processing. 0 or -1.
int vadprobe_run(const vadprobe_args_t* args);

// What would otherwise fail only after the frontend: the model file must read
// and hold a model (oru_vad_check_model_file), the segment file's folder must
// exist and the file be writable (vadprobe_check_output_folder), and, unless
// in debug mode, the frontend test's files must be writable
// (frontend_test_check_files). Prints a line per problem (on standard error
// too); nothing when all hold. 0 or -1.
int vadprobe_preflight(const vadprobe_args_t* args);

// The segment file's folder exists and the file can be written there (as a
// side file, side_file.h): 0, or -1 after its lines.
int vadprobe_check_output_folder(void);

void print_separator(const char* title);
int debug_frontend_step_by_step(const char* audio_path);
int test_inference_component(const char* audio_path, const char* model_path);
// The same with the recording and features the frontend test left in `share`
// (may be NULL), which it frees once the features are made.
int test_inference_component_shared(const char* audio_path, const char* model_path, frontend_share_t* share);

void debug_print_array_stats(const float* values, int count, const char* name);
void debug_print_first_n_values(const float* values, int count, const char* name);
void debug_compare_with_python_ref(const float* values, int rows, int cols, const char* name, double ref_min,
                                   double ref_max, double ref_mean);

// Log-mel energies only (no 32768 scaling, LFR or CMVN), frames x n_mels. 0 or -1.
int debug_extract_fbank_only(const frontend_config_t* config, const audio_data_t* audio, feature_matrix_t* output);
// Prints the first frame through every filterbank step. 0 or -1.
int debug_fbank_detailed(const frontend_config_t* config, const audio_data_t* audio);
