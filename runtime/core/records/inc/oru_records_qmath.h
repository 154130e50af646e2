// Layer records of the fixed-point maths layers: DIV, POW, EXP, LOG, SQRT,
// SOFTMAX, LOGSOFTMAX and LAYERNORM_v5 (model file records, tensor order and
// online objects).
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"

// ---- records (model file) ---------------------------------------------------

typedef struct Div_Offline {
    oru_op_layer_offline base;
    uint8_t outQ;        // 16
    uint8_t padding[7];  // 17
} Div_Offline;

// POW, EXP, LOG and SQRT. Version 0 takes both Q values from the tensors.
typedef struct QmnOp_Offline {
    oru_op_layer_offline base;
    uint8_t inQ;         // 16
    uint8_t outQ;        // 17
    uint8_t padding[6];  // 18
} QmnOp_Offline;

// The three 16-bit fields come before the single bytes, so each lies on an even offset and no
// hidden padding appears: 16 + 3 * 2 = 22, five bytes reach 27, four of padding reach 31, and
// alignment ends the record at 32.
typedef struct Softmax_Offline {
    oru_op_layer_offline base;
    uint16_t exp_in_requant_scale;   // 16
    uint16_t mul_out_requant_scale;  // 18
    int16_t mul_out_requant_offset;  // 20
    uint8_t exp_in_requant_shift;    // 22
    uint8_t mul_out_requant_shift;   // 23
    uint8_t axis;                    // 24
    uint8_t exp_in_q;                // 25
    uint8_t exp_out_q;               // 26
    uint8_t padding[4];              // 27
    uint8_t alignment;               // 31
} Softmax_Offline;

// Three bytes of parameters after the 16-byte base, then five of explicit padding, which bring the
// record to 24.
typedef struct LogSoftmax_Offline {
    oru_op_layer_offline base;
    uint8_t axis;        // 16
    uint8_t input_q;     // 17
    uint8_t output_q;    // 18
    uint8_t padding[5];  // 19
} LogSoftmax_Offline;

// Mask for norm_flags; test it with &, since the other bits of that byte may be set as well.
#define LAYERNORM_RMS_NORM_EN 0x1u

// The base takes 16 bytes and the fields 12, so this record is 28 bytes long, not a multiple of 8
// like the others here.
typedef struct Layernorm_Offline {
    oru_op_layer_offline base;
    // Signed, unlike the axis of the softmax records: -1 on a tensor of three dimensions means
    // dimension 2. Resolve it against the dimension count before using it as an index.
    int8_t axis;            // 16: negative counts from the last dimension
    uint8_t group_count;    // 17: not used by the host
    int8_t shift_m;         // 18
    int8_t shift_square;    // 19
    uint16_t inv_m;         // 20: 1/m of the normalised length
    int16_t scale_requant;  // 22
    int8_t shift_requant;   // 24
    int8_t shift_gamma;     // 25
    uint8_t norm_flags;     // 26: bit 0 rms_norm_en
    // Fills the last byte up to 28 explicitly, so that the size does not depend on padding the
    // compiler would add.
    int8_t mem_pads[1];     // 27
} Layernorm_Offline;

// The structs mirror bytes in the model file, so a moved or resized field would read existing
// models wrongly. These checks turn such a change into a build error.
static_assert(sizeof(Div_Offline) == 24);
static_assert(offsetof(Div_Offline, outQ) == 16);
static_assert(sizeof(QmnOp_Offline) == 24);
static_assert(offsetof(QmnOp_Offline, inQ) == 16);
static_assert(offsetof(QmnOp_Offline, outQ) == 17);
static_assert(sizeof(Softmax_Offline) == 32);
static_assert(offsetof(Softmax_Offline, exp_in_requant_scale) == 16);
static_assert(offsetof(Softmax_Offline, mul_out_requant_scale) == 18);
static_assert(offsetof(Softmax_Offline, mul_out_requant_offset) == 20);
static_assert(offsetof(Softmax_Offline, exp_in_requant_shift) == 22);
static_assert(offsetof(Softmax_Offline, mul_out_requant_shift) == 23);
static_assert(offsetof(Softmax_Offline, axis) == 24);
static_assert(offsetof(Softmax_Offline, exp_in_q) == 25);
static_assert(offsetof(Softmax_Offline, exp_out_q) == 26);
static_assert(offsetof(Softmax_Offline, alignment) == 31);
static_assert(sizeof(LogSoftmax_Offline) == 24);
static_assert(offsetof(LogSoftmax_Offline, axis) == 16);
static_assert(offsetof(LogSoftmax_Offline, input_q) == 17);
static_assert(offsetof(LogSoftmax_Offline, output_q) == 18);
static_assert(sizeof(Layernorm_Offline) == 28);
static_assert(offsetof(Layernorm_Offline, axis) == 16);
static_assert(offsetof(Layernorm_Offline, group_count) == 17);
static_assert(offsetof(Layernorm_Offline, shift_m) == 18);
static_assert(offsetof(Layernorm_Offline, shift_square) == 19);
static_assert(offsetof(Layernorm_Offline, inv_m) == 20);
static_assert(offsetof(Layernorm_Offline, scale_requant) == 22);
static_assert(offsetof(Layernorm_Offline, shift_requant) == 24);
static_assert(offsetof(Layernorm_Offline, shift_gamma) == 25);
static_assert(offsetof(Layernorm_Offline, norm_flags) == 26);
static_assert(offsetof(Layernorm_Offline, mem_pads) == 27);

// ---- tensors ------------------------------------------------------------------

typedef enum SOFTMAX_INPUTS {
    // Positions in the layer's input list. The slot table derives its input count from the last
    // one (2 + 1 = 3), so a position added after it must be carried over there.
    SOFTMAX_INPUT_TENSOR = 0,
    SOFTMAX_INPUT_32 = 1,
    SOFTMAX_OUTPUT_32 = 2,  // optional int32 work buffer of the input's shape
} SOFTMAX_INPUTS;

typedef enum LAYERNORM_INPUTS {
    // The positions are fixed: without gamma, beta still sits at 2. The work row is listed among
    // the inputs although it is scratch space, and gives the slot table its count of 3 + 1 = 4.
    LAYERNORM_INPUT = 0,
    LAYERNORM_GAMMA = 1,      // s16, optional
    LAYERNORM_BETA = 2,       // s32, optional
    LAYERNORM_OUTPUT_32 = 3,  // s32 work row
} LAYERNORM_INPUTS;

// Index in the output list, which is numbered apart from the inputs, so it does not clash with
// LAYERNORM_INPUT.
#define LAYERNORM_OUTPUT 0

// ---- objects (after the layer header) -------------------------------------------

typedef struct DivOp {
    oru_op_layer base;
    uint8_t outQ;
    uint8_t version;  // the record's
} DivOp;

// One layout serves four layer types through the aliases below; a field added here appears in all
// of them.
typedef struct PowOp {
    oru_op_layer base;
    uint8_t inQ;
    uint8_t outQ;
} PowOp;
typedef PowOp ExpOp;
typedef PowOp LogOp;
typedef PowOp SqrtOp;

typedef struct Softmax {
    oru_op_layer base;
} Softmax;
typedef struct LogSoftmax {
    oru_op_layer base;
} LogSoftmax;

// The row kernels of one input type (s8 or s16), picked at load2.
template <typename T>
struct Layernorm_Kernels {
    // The sum is 32 bits wide: s16 rows of up to 65536 elements cannot overflow it, as 65536 *
    // -32768 is exactly the int32 minimum.
    int32_t (*_vector_sum)(const T *vec, int32_t len);
    // Takes byte pointers whatever T is, so the compiler does not catch a kernel of the wrong
    // element width here.
    void (*_vector_mul_vector)(const uint8_t *a, const uint8_t *b, uint8_t *out, int32_t offset_a, int32_t offset_b,
                               int32_t shift, int32_t len);
    void (*_vector_mul_scalar)(const T *vector, const uint16_t *scalar, int32_t *out, int32_t q, int32_t len);
    void (*_vector_add_scalar)(const T *vector, const T *scalar, T *out, int32_t len);
};

// Both members share the same storage and nothing in the union tells which was set. Choose the
// member by the input's element type, the same way when filling and when calling; the other one
// would run a kernel of the wrong width.
typedef union Layernorm_Helpers {
    Layernorm_Kernels<int8_t> s8;
    Layernorm_Kernels<int16_t> s16;
} Layernorm_Helpers;

typedef struct Layernorm {
    oru_op_layer base;
    Layernorm_Helpers helpers;
    uint32_t seq_size;     // rows
    uint32_t hidden_size;  // row length
} Layernorm;
