// Encoder inference context: owns the runtime client of the speech-activity
// encoder, checks feature rows, runs them in blocks of at most the configured
// batch size and returns one row of 248 floats per feature row; with the
// utilities the programs share (timestamps, 16-bit quantisation, aligned
// allocation, buffer sizing, statistics, the two-class softmax of the logits).
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_quantize.h"
#include "oru_vad.h"

// Result codes.
#define ORU_ENCODER_SUCCESS 0
#define ORU_ENCODER_ERROR_INVALID_INPUT 1
#define ORU_ENCODER_ERROR_ALLOCATION 2
#define ORU_ENCODER_ERROR_MODEL_INIT 4
#define ORU_ENCODER_ERROR_INFERENCE 5
#define ORU_ENCODER_ERROR_NOT_INITIALIZED 6
#define ORU_ENCODER_ERROR_BATCH_TOO_LARGE 7

#define ORU_ENCODER_INPUT_DIM 400
#define ORU_ENCODER_OUTPUT_DIM 248
#define ORU_ENCODER_ERROR_TEXT_LEN 256

typedef struct oru_encoder_config_t {
    const char *model_path;
    int32_t context_frames;     // frames stacked per model input row
    // Frames per block, one execution of the model each: at most the rows
    // the model's input and output ports hold (128 in the bundled models).
    // oru_encoder_init refuses more (NULL, with the port's line on standard
    // error): a block would not fit the port buffers the model was planned
    // with. codeflow_batch cuts longer recordings into such blocks.
    int32_t max_batch_frames;
    float input_scale;          // quantises the features for an s16 model input without its own scale
    float output_scale;         // printed only
    int32_t verbose;            // log level 2 when set, else 0
    int32_t enable_perf_print;  // "[PERF]" line per block
} oru_encoder_config_t;

typedef struct oru_encoder_perf_stats_t {
    uint64_t total_inferences;
    uint64_t total_time_us;
    uint64_t total_frames;
    double avg_time_ms;
    double fps;
    uint64_t last_time_us;
} oru_encoder_perf_stats_t;

typedef struct oru_encoder_result_t {
    float *data;          // inside the context; valid until the next call or destruction
    int32_t num_frames;
    int32_t dims;         // 248
    int32_t status;       // 0
    uint64_t elapsed_us;
} oru_encoder_result_t;

typedef struct oru_encoder_ctx_t {
    oru_vad_ctx_t *vad;
    oru_encoder_config_t config;
    float *input_buffer;      // max_batch_frames x 400
    float *output_buffer;     // max_batch_frames x 248
    float *batch_output;      // made by codeflow_batch for more than one block
    int16_t *q_input_buffer;  // allocated, not used by inference
    int16_t *q_output_buffer; // allocated, not used by inference
    uint32_t input_size;
    uint32_t output_size;
    uint32_t q_input_size;
    uint32_t q_output_size;
    int32_t current_input_frames;
    int32_t current_output_frames;
    int32_t initialized;
    oru_encoder_perf_stats_t perf;
    char last_error[ORU_ENCODER_ERROR_TEXT_LEN];
    int32_t log_level;        // 0 to 3
    // A model that keeps a window over past rows from one execution to the
    // next sees a recording in whole blocks of `stream_block` rows, however
    // the caller hands it in: a short call runs the rows of the unfinished
    // block so far, and the whole block before it is run again first so the
    // window holds the recording's rows instead of the short run's padding.
    int32_t stream_block;     // the model's rows per execution; 0: blocks stand alone
    int32_t stream_pending;   // rows of the unfinished block already run
    int32_t stream_dirty;     // the model's state holds a short run's padding
    int32_t stream_last_valid;
    float *stream_rows;       // the unfinished block (stream_block x 400)
    float *stream_last;       // the last whole block run (stream_block x 400)
    float *stream_out;        // output of one execution (stream_block x 248)
} oru_encoder_ctx_t;

oru_encoder_ctx_t *oru_encoder_init(const oru_encoder_config_t *config);
// One block of at most max_batch_frames frames: the next rows of the
// recording the context is running (the first since codeflow_batch,
// oru_encoder_start_recording or the context's creation begin one). The output of every row is the same however
// the recording is cut into blocks.
int codeflow(oru_encoder_ctx_t *ctx, const float *features, int num_frames, oru_encoder_result_t *result);
// Starts a new recording on the context: the model's state (its window over
// past rows), an unfinished block and the past frames the context keeps go
// back to where a fresh context has them, so the rows that follow through
// codeflow give the bytes a fresh context gives them. Call it between two
// recordings streamed on one context (codeflow_batch does it itself). The
// statistics stay. 0; 1 for NULL, 6 for an uninitialised context, 5 when the
// runtime cannot reset the model (last error set).
int oru_encoder_start_recording(oru_encoder_ctx_t *ctx);
// Any number of frames, in blocks of max_batch_frames: one recording, so the
// model's state (a window over past rows) starts afresh.
int codeflow_batch(oru_encoder_ctx_t *ctx, const float *features, int num_frames, oru_encoder_result_t *result);
// The same with the output (num_frames x 248) written to the caller's `into`
// instead of the context's memory; result->data is `into`. `into` may be the
// features themselves: each block is read whole before its output is
// written, and an output row is shorter than an input row, so no output
// reaches rows not yet read. The output then replaces the features.
int codeflow_batch_into(oru_encoder_ctx_t *ctx, const float *features, int num_frames, float *into,
                        oru_encoder_result_t *result);
// codeflow into the caller's `into` (the same rule on sharing the features).
int codeflow_into(oru_encoder_ctx_t *ctx, const float *features, int num_frames, float *into,
                  oru_encoder_result_t *result);
void oru_encoder_destroy(oru_encoder_ctx_t *ctx);

const oru_encoder_perf_stats_t *oru_encoder_get_perf_stats(const oru_encoder_ctx_t *ctx);
int oru_encoder_reset_perf_stats(oru_encoder_ctx_t *ctx);
const char *oru_encoder_get_last_error(const oru_encoder_ctx_t *ctx);
int oru_encoder_set_debug_level(oru_encoder_ctx_t *ctx, int level);
void oru_encoder_print_context_info(const oru_encoder_ctx_t *ctx);
// Checks the values of a result for NaN and infinity and prints their
// statistics. 0 or 1. The reference file is named only, not read.
int oru_encoder_validate_result(const oru_encoder_result_t *result, const char *reference_name, float tolerance);

// In every row, the first two values (silence and speech logit) become their softmax.
void apply_softmax_to_vad_logits(float *rows, int row_count, int row_length);

// Utilities.
// Microseconds of the monotonic clock.
uint64_t get_timestamp_us(void);
// size rounded up to the alignment (a power of two); NULL for 0 or a bad alignment.
void *aligned_malloc(size_t size, size_t alignment);
void aligned_free(void *ptr);
void update_perf_stats(oru_encoder_perf_stats_t *stats, uint64_t elapsed_us, int frames);
void set_error_message(oru_encoder_ctx_t *ctx, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// 1 for NULL features or a count of 0 or less, 7 above max_batch_frames, else 0.
int validate_input_params(const oru_encoder_ctx_t *ctx, const float *features, int num_frames);
// count x values x bytes rounded up to 256; 0 when a factor is not positive.
size_t calculate_buffer_size(int count, int values, size_t bytes);
// 1 at the first NaN or infinite value (or NULL data), else 0.
int validate_feature_data(const float *data, size_t count);
void print_array_stats(const char *name, const float *data, size_t count);
void print_quantized_array_stats(const char *name, const int16_t *data, size_t count);
