// Layer records of the fused element-wise layers (SUPERADD, SUPERSUB,
// SUPERMUL, SUPERMIN, SUPERMAX), SUPERSCALE, SUPERGEMM (type 76) and MATMUL
// (type 17): tensor order, model file records and online objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_records_gemm.h"
#include "oru_records_superlayer.h"
#include "oru_result.h"
#include "oru_tensor.h"

// ---- fused element-wise layers ---------------------------------------------------

// (operand a, operand b, s32 output, offset_a, offset_b, shift, len): the two
// offsets are ignored (callers pass 0); a "scalar" operand points to one
// element, read once; shift is the props' cu_out_r_shift.
typedef void (*vector_op_offset_intf)(const uint8_t *a, const uint8_t *b, uint8_t *out, int32_t offset_a,
                                      int32_t offset_b, int32_t shift, int32_t len);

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

// ---- SUPERSCALE -----------------------------------------------------------------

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

// ---- SUPERGEMM ------------------------------------------------------------------

typedef enum supergemm_tensor_order {
    SUPERGEMM_TENSOR_A = 0,
    SUPERGEMM_TENSOR_B = 1,
    SUPERGEMM_TENSOR_BIAS = 2,
    SUPERGEMM_TENSOR_PP = 3,
    SUPERGEMM_TENSOR_SCALE_0 = 4,
    SUPERGEMM_TENSOR_SCALE_1 = 5,
    SUPERGEMM_TENSOR_OUTPUT32 = 6,
    SUPERGEMM_TENSOR_MAX = 7,
} supergemm_tensor_order;

// GRAPH record of type 76 (56 bytes).
typedef struct SuperGemm_Offline {
    oru_op_layer_offline layer;
    SuperLayerProps props;
} SuperGemm_Offline;

static_assert(sizeof(SuperGemm_Offline) == 56, "SuperGemm_Offline is 56 bytes");
static_assert(offsetof(SuperGemm_Offline, props) == 16);

// Online object: the props copied by load, the product description filled by
// init and the kernels picked by load2.
typedef struct SuperGemm {
    oru_op_layer layer;
    SuperLayerProps props;
    gemm_info_t gemm_info;
    Gemm_Helpers helpers;
} SuperGemm;

// ---- MATMUL --------------------------------------------------------------------

// The operands as the product reads them: N rows of K activation values times
// M rows of K weight values gives N rows of M results.
typedef struct gemm_info_base_t {
    int32_t M;
    int32_t N;
    int32_t K;
    oru_tensor *activation;
    oru_tensor *weight;
} gemm_info_base_t;

typedef struct Matmul {
    oru_op_layer layer;
    gemm_info_base_t gemm_info;
    SuperElem_Helpers fptrs;
} Matmul;
