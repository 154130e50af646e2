// Fused element-wise layers (SUPERADD, SUPERSUB, SUPERMUL, SUPERMIN,
// SUPERMAX) and SUPERSCALE: each computes into a 32-bit accumulator and then
// runs the post-processing chain of the fused layers.
//
// Also the library of thin element-routine wrappers: the uniform
// `vector_op_offset_intf` members that the fused element-wise layers pick at
// load2, and the wrappers with other signatures used by layer normalisation,
// CONV1D and softmax.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_op_registry.h"
#include "oru_op_superlayer.h"
#include "oru_result.h"
#include "oru_tensor.h"

// ---- element routines -----------------------------------------------------

// (operand a, operand b, s32 output, offset_a, offset_b, shift, len): the two
// offsets are ignored (callers pass 0); a "scalar" operand points to one
// element, read once; shift is the props' cu_out_r_shift.
typedef void (*vector_op_offset_intf)(const uint8_t *a, const uint8_t *b, uint8_t *out, int32_t offset_a,
                                      int32_t offset_b, int32_t shift, int32_t len);

#define ORU_VECTOR_OP_OFFSET_ARGS                                                                             \
    const uint8_t *a, const uint8_t *b, uint8_t *out, int32_t offset_a, int32_t offset_b, int32_t shift, \
        int32_t len
void q_vector_add_vector_offset_s8_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_add_vector_offset_s16_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_add_vector_offset_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_add_scalar_offset_s8_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_add_scalar_offset_s16_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_add_scalar_offset_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_add_scalar_offset_u8_u8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_add_scalar_offset_u16_u16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_sub_vector_offset_s8_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_sub_vector_offset_s16_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_sub_vector_offset_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_sub_scalar_offset_s8_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_sub_scalar_offset_s16_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_sub_scalar_offset_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_scalar_sub_vector_offset_s8_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_scalar_sub_vector_offset_s16_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_scalar_sub_vector_offset_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_vector_offset_s8_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_vector_offset_s16_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_vector_offset_s16_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_scalar_offset_s8_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_scalar_offset_s16_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_scalar_offset_s16_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_scalar_offset_s8_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_vector_offset_rnd_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_vector_offset_rnd_s32_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_vector_offset_rnd_s32_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_vector_offset_rnd_s16_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_scalar_offset_rnd_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_scalar_offset_rnd_s32_s8_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_scalar_offset_rnd_s32_s16_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_mul_scalar_offset_rnd_s16_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_min_vector_s8_s8_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_min_vector_s16_s16_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_min_vector_s32_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_max_vector_s8_s8_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_max_vector_s16_s16_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_max_vector_s32_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_min_scalar_s8_s8_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_min_scalar_s16_s16_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_min_scalar_s32_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_max_scalar_s8_s8_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_max_scalar_s16_s16_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
void q_vector_max_scalar_s32_s32_s32_wrapper(ORU_VECTOR_OP_OFFSET_ARGS);
#undef ORU_VECTOR_OP_OFFSET_ARGS

// Wrappers with other signatures (layer normalisation, CONV1D, softmax).
void q_vector_add_scalar_s8_s8_s8_wrapper(const int8_t *vector, const int8_t *scalar, int8_t *out, int32_t len);
void q_vector_add_scalar_s16_s16_s16_wrapper(const int16_t *vector, const int16_t *scalar, int16_t *out,
                                             int32_t len);
void q_vector_mul_scalar_s8_u16_s32_wrapper(const int8_t *vector, const uint16_t *scalar, int32_t *out, int32_t q,
                                            int32_t len);
void q_vector_mul_scalar_s16_u16_s32_wrapper(const int16_t *vector, const uint16_t *scalar, int32_t *out, int32_t q,
                                             int32_t len);
void q_vector_muladd_vector_s8_s8_s8_wrapper(int8_t *out, const int8_t *in1, const int8_t *in2, int32_t zero_a,
                                             int32_t len);
void q_vector_muladd_scalar_s8_s8_s8_wrapper(int8_t *out, const int8_t *in1, const int8_t *scalar, int32_t zero_a,
                                             int32_t len);
// output[i] = input[i] - max(input).
void q_vector_sub_max_s8_out_s32_wrapper(const int8_t *input, int32_t *output, int32_t len);
void q_vector_sub_max_s16_out_s32_wrapper(const int16_t *input, int32_t *output, int32_t len);
void q_vector_sub_max_s32_out_s32_wrapper(const int32_t *input, int32_t *output, int32_t len);
// Further members of the library.
void q_vector_add_vector_inplace_s8_s8_wrapper(const int8_t *vector, int8_t *out, int32_t len);
void q_vector_add_vector_inplace_s16_s16_wrapper(const int16_t *vector, int16_t *out, int32_t len);
void q_vector_add_vector_inplace_s32_s32_wrapper(const int32_t *vector, int32_t *out, int32_t len);
void q_vector_mul_vector_rnd_s8_s8_s8_wrapper(const int8_t *a, const int8_t *b, int8_t *out, int32_t q, int32_t len);
void q_vector_mul_vector_rnd_s16_s16_s16_wrapper(const int16_t *a, const int16_t *b, int16_t *out, int32_t q,
                                                 int32_t len);
void q_vector_mul_vector_rnd_s32_s32_s32_wrapper(const int32_t *a, const int32_t *b, int32_t *out, int32_t q,
                                                 int32_t len);
void q_vector_mul_vector_s32_s32_s32_wrapper(const int32_t *a, const int32_t *b, int32_t *out, int32_t q,
                                             int32_t len);
void q_vector_mul_scalar_s32_s32_s32_wrapper(const int32_t *a, const int32_t *scalar, int32_t *out, int32_t q,
                                             int32_t len);
int8_t q_dw_multiply_s8_s8_s8_wrapper(const int8_t *in1, const int8_t *in2, int8_t *out, int32_t q);
int32_t q_dw_multiply_s32_s32_s32_wrapper(const int32_t *in1, const int32_t *in2, int32_t *out, int32_t q);

// ---- fused element-wise layers -------------------------------------------------

typedef struct SuperElem_Offline {
    oru_op_layer_offline layer;
    SuperLayerProps props;
} SuperElem_Offline;

static_assert(sizeof(SuperElem_Offline) == 56, "SuperElem_Offline is 56 bytes");
static_assert(offsetof(SuperElem_Offline, props) == 16);

typedef enum SUPERELEM_BROADCAST {
    SUPERELEM_BROADCAST_NONE = 0,           // same shapes
    SUPERELEM_BROADCAST_VECTOR_SCALAR = 1,  // one operand has a single element
    SUPERELEM_BROADCAST_VECTOR_VECTOR = 2,  // different shapes
} SUPERELEM_BROADCAST;

typedef struct SuperElem_Helpers {
    int8_t broadcasting;           // SUPERELEM_BROADCAST
    int8_t swap_inputs_required;   // A is the single element and there is no scalar-first routine
    vector_op_offset_intf _elem_op_core;
} SuperElem_Helpers;

typedef struct SuperElem {
    oru_op_layer layer;
    SuperLayerProps props;
    SuperElem_Helpers helpers;
} SuperElem;

typedef enum superelem_tensor_order {
    SUPERELEM_TENSOR_A = 0,
    SUPERELEM_TENSOR_B = 1,
    SUPERELEM_TENSOR_BIAS = 2,
    SUPERELEM_TENSOR_PP = 3,
    SUPERELEM_TENSOR_SCALE_0 = 4,
    SUPERELEM_TENSOR_SCALE_1 = 5,
    SUPERELEM_TENSOR_OUTPUT32 = 6,
    SUPERELEM_TENSOR_MAX = 7,
} superelem_tensor_order;

// Fills the helpers from the operands' shapes and the three routines a load2
// offers (any may be NULL); returns the broadcasting mode.
int32_t elem_op_helpers_init(SuperElem_Helpers *helpers, const oru_tensor *a, const oru_tensor *b,
                             vector_op_offset_intf scalar_first, vector_op_offset_intf scalar_second,
                             vector_op_offset_intf vector);
// The broadcasting core: A op B into the s32 accumulator. 0 or 1.
ORU_RESULT elem_op_core(const oru_tensor *a, const oru_tensor *b, oru_tensor *accumulator,
                        const SuperElem_Helpers *helpers, int32_t cu_out_r_shift);

ORU_RESULT superadd_init(oru_op_layer *layer);
ORU_RESULT supersub_init(oru_op_layer *layer);
ORU_RESULT supermul_init(oru_op_layer *layer);
ORU_RESULT supermin_init(oru_op_layer *layer);
ORU_RESULT supermax_init(oru_op_layer *layer);
ORU_RESULT superadd_load(oru_op_layer *layer);
ORU_RESULT supersub_load(oru_op_layer *layer);
ORU_RESULT supermul_load(oru_op_layer *layer);
ORU_RESULT supermin_load(oru_op_layer *layer);
ORU_RESULT supermax_load(oru_op_layer *layer);
ORU_RESULT superadd_load2(oru_op_layer *layer);
ORU_RESULT supersub_load2(oru_op_layer *layer);
ORU_RESULT supermul_load2(oru_op_layer *layer);
ORU_RESULT supermin_load2(oru_op_layer *layer);
ORU_RESULT supermax_load2(oru_op_layer *layer);
ORU_RESULT superelem_forward(oru_op_layer *layer);
uint32_t superelem_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- SUPERSCALE ---------------------------------------------------------------------

typedef enum SCALING_MODE {
    SUPERSCALE_HORIZONTAL = 0,
    SUPERSCALE_VERTICAL = 1,
} SCALING_MODE;

typedef struct SuperScale_Offline {
    oru_op_layer_offline layer;
    SuperLayerProps props;
    uint32_t scale_ratio;             // 56: source step per output position, unsigned 16.16
    uint32_t accumulator_init_value;  // 60: source position of the first output position, 16.16
    uint8_t scaling_mode;             // 64: SCALING_MODE
    uint8_t mem_pads[7];              // 65
} SuperScale_Offline;

static_assert(sizeof(SuperScale_Offline) == 72, "SuperScale_Offline is 72 bytes");
static_assert(offsetof(SuperScale_Offline, props) == 16);
static_assert(offsetof(SuperScale_Offline, scale_ratio) == 56);
static_assert(offsetof(SuperScale_Offline, accumulator_init_value) == 60);
static_assert(offsetof(SuperScale_Offline, scaling_mode) == 64);
static_assert(offsetof(SuperScale_Offline, mem_pads) == 65);

// (input, accumulator, filter bank, kernel_size, kernel_off, scale_ratio,
// scaling_mode, first source position).
typedef ORU_RESULT (*scale_intf)(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernels,
                                 int32_t kernel_size, int32_t kernel_off, uint32_t scale_ratio,
                                 uint32_t scaling_mode, uint32_t position);

typedef struct SuperScale {
    oru_op_layer layer;
    scale_intf fptr;
} SuperScale;

typedef enum superscale_input_tensor_order {
    SUPERSCALE_TENSOR_IN = 0,
    SUPERSCALE_TENSOR_WGT = 1,
    SUPERSCALE_TENSOR_BIAS = 2,
    SUPERSCALE_TENSOR_PP = 3,
    SUPERSCALE_TENSOR_SCALE_0 = 4,
    SUPERSCALE_TENSOR_SCALE_1 = 5,
    SUPERSCALE_TENSOR_OUTPUT32 = 6,
    SUPERSCALE_INPUT_TENSOR_MAX = 7,
} superscale_input_tensor_order;

typedef enum superscale_output_tensor_order {
    SUPERSCALE_TENSOR_OUTPUT = 0,
    SUPERSCALE_OUTPUT_TENSOR_MAX = 1,
} superscale_output_tensor_order;

// 16 phases of 4 taps in the filter bank.
#define SUPERSCALE_PHASES 16
#define SUPERSCALE_TAPS_PER_PHASE 4

ORU_RESULT check_superscale_layout(const oru_tensor *x, const oru_tensor *output, int32_t offloaded);
ORU_RESULT scale_s8_s32_NWHC(const oru_tensor *input, oru_tensor *output, const oru_tensor *kernels,
                             int32_t kernel_size, int32_t kernel_off, uint32_t scale_ratio, uint32_t scaling_mode,
                             uint32_t position);

ORU_RESULT superscale_init(oru_op_layer *layer);
ORU_RESULT superscale_load(oru_op_layer *layer);
ORU_RESULT superscale_load2(oru_op_layer *layer);
ORU_RESULT superscale_forward(oru_op_layer *layer);
uint32_t superscale_online_size(const oru_op_layer_offline *record, uint32_t input_count);

// ---- registration rows (placed by type in oru_op_tables.cpp) ----------------

inline constexpr oru_op_row oru_op_row_superadd = {
    .type = ORU_LAYER_TYPE_SUPERADD_v5,
    .init = superadd_init,
    .load = superadd_load,
    .forward = superelem_forward,
    .load2 = superadd_load2,
    .reset = nullptr,
    .online_size = superelem_online_size,
};
inline constexpr oru_op_row oru_op_row_supersub = {
    .type = ORU_LAYER_TYPE_SUPERSUB_v5,
    .init = supersub_init,
    .load = supersub_load,
    .forward = superelem_forward,
    .load2 = supersub_load2,
    .reset = nullptr,
    .online_size = superelem_online_size,
};
inline constexpr oru_op_row oru_op_row_supermul = {
    .type = ORU_LAYER_TYPE_SUPERMUL_v5,
    .init = supermul_init,
    .load = supermul_load,
    .forward = superelem_forward,
    .load2 = supermul_load2,
    .reset = nullptr,
    .online_size = superelem_online_size,
};
inline constexpr oru_op_row oru_op_row_supermin = {
    .type = ORU_LAYER_TYPE_SUPERMIN,
    .init = supermin_init,
    .load = supermin_load,
    .forward = superelem_forward,
    .load2 = supermin_load2,
    .reset = nullptr,
    .online_size = superelem_online_size,
};
inline constexpr oru_op_row oru_op_row_supermax = {
    .type = ORU_LAYER_TYPE_SUPERMAX,
    .init = supermax_init,
    .load = supermax_load,
    .forward = superelem_forward,
    .load2 = supermax_load2,
    .reset = nullptr,
    .online_size = superelem_online_size,
};
inline constexpr oru_op_row oru_op_row_superscale = {
    .type = ORU_LAYER_TYPE_SUPERSCALE,
    .init = superscale_init,
    .load = superscale_load,
    .forward = superscale_forward,
    .load2 = superscale_load2,
    .reset = nullptr,
    .online_size = superscale_online_size,
};
