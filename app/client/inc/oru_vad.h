// Runtime client for the speech-activity encoder model: loads the model file,
// creates and applies a runtime instance with its scratch, persistent and port
// buffers, and runs one block of feature frames per call, turning the model's
// output into floats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_client_props.h"

// Values per feature frame and per output frame of the encoder model.
#define ORU_VAD_INPUT_DIM 400
#define ORU_VAD_OUTPUT_DIM 248

// Alignment of every buffer handed to the runtime.
#define ORU_VAD_BUFFER_ALIGNMENT 256

// Factor that dequantises the output when the model reports no scale.
#define ORU_VAD_FIXED_OUTPUT_SCALE 2.65e-05f

// Input scale used for an s16 input port whose tensor reports no scale,
// until the caller sets its own (oru_vad_set_input_scale).
#define ORU_VAD_DEFAULT_INPUT_SCALE 0.00047655729576945305f

typedef struct oru_vad_ctx_t {
    oruh_t handle;                      // runtime instance (NULL until oru_init succeeds)
    uint8_t *model_buffer;              // model file contents, low memory, 256-byte aligned
    uint32_t model_size;                // file size in bytes
    uint8_t *scratch_buffer;            // NULL when the model needs none
    uint32_t scratch_size;
    uint8_t *persistent_buffer;         // NULL when the model needs none
    uint32_t persistent_size;
    oru_tensor_info_t *input_tensors;   // one per input port; `address` is the port buffer
    oru_tensor_info_t *output_tensors;  // one per output port, likewise
    uint32_t num_inputs;
    uint32_t num_outputs;
    oru_batch_info_t batch;             // handed to oru_execute
    int32_t input_dim;                  // 400
    int32_t output_dim;                 // 248
    int32_t context_frames;             // frames stacked per input row
    int32_t max_batch_frames;           // the caller's block size
    float *context_cache;               // context_frames x input_dim floats
    int32_t cache_valid;
    int32_t cache_frames;
    float input_scale;                  // quantises an s16 input port that reports no scale
    int32_t block_rows;                 // most frames one execution takes (both ports)
    float *input_staging;               // stacked float rows before quantisation (s16 input)
    int32_t restarted;                  // set by oru_vad_reset: the next rows begin a recording
} oru_vad_ctx_t;

typedef struct oru_vad_result_t {
    float *encoder_output;  // num_frames x 248 floats
    float *vad_probs;       // not computed here (NULL)
    int32_t num_frames;
    void *segments;         // not computed here (NULL)
} oru_vad_result_t;

// Reads a model file into a new low-memory buffer (256-byte aligned, size
// rounded up to 256, released with accmem_free). 0 or -1; a failure prints a
// second line that names the file and the reason (missing, a directory,
// empty, unreadable, short).
int load_oru_model(const char *path, uint8_t **buffer, size_t *size);

// Checks, without a runtime instance, that `path` reads as load_oru_model
// reads it (same lines) and holds a model: its start code at a multiple of
// four bytes, a whole header after it, and the model size the header gives
// within the file. The runtime validates the rest. 0, or -1 after a line
// that names the file and the reason; nothing is printed on success.
int oru_vad_check_model_file(const char *path);

// Creates an applied instance with all port buffers bound, or NULL.
oru_vad_ctx_t *oru_vad_init(const char *model_path, int context_frames, int max_batch_frames);

// Sets the scale that quantises the features for an s16 input port whose
// tensor reports none. 0, or -1 for a NULL context or a scale not above 0.
int oru_vad_set_input_scale(oru_vad_ctx_t *ctx, float scale);

// The ports must carry one block: input port 0 float32 or s16 with room for
// `rows` rows of `input_values` values, output port 0 s16 with room for `rows`
// rows of `output_dim` values. Prints the reason and returns -1 otherwise.
int oru_vad_check_ports(const oru_tensor_info_t *input, const oru_tensor_info_t *output, int rows,
                        int input_values, int output_dim);

// One block of num_frames feature rows: stacks, executes, dequantises.
// A new result (oru_vad_free_result), or NULL.
oru_vad_result_t *voxgate(oru_vad_ctx_t *ctx, const float *features, int num_frames);

// voxgate into the caller's num_frames x 248 floats, without a result record.
// 0, or -1 after the reason.
int voxgate_into(oru_vad_ctx_t *ctx, const float *features, int num_frames, float *dst);

// Starts a new recording: every layer's state goes back to its start (a
// window over past rows full of zero points) and the context cache is zeroed,
// as at creation. 0, or -1 after the reason.
int oru_vad_reset(oru_vad_ctx_t *ctx);

// 1 when the model carries tensors from one execution to the next (its
// header asks for persistent tensor memory: a window over past rows), so the
// blocks of a recording must run in order on one context; 0 when every
// block stands alone, or for NULL.
int oru_vad_keeps_state(const oru_vad_ctx_t *ctx);

// Context stacking of num_frames frames of `dim` values into rows of
// context_frames x dim floats. 0 or -1.
int prepare_oru_input(const float *features, int num_frames, int context_frames, int dim, const float *cache,
                      float *dest);

void oru_vad_free_result(oru_vad_result_t *result);

// Ends the instance, then frees every buffer and the context. NULL is ignored.
void oru_vad_deinit(oru_vad_ctx_t *ctx);
void oru_vad_destroy(oru_vad_ctx_t *ctx);

void print_oru_vad_result(const oru_vad_result_t *result);
