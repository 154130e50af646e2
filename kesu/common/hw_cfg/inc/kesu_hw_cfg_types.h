// Result codes and enumerations of the Kesu node configuration.
//
// These are shared by every layer that writes or reads a node configuration:
// the HAL (which writes records), the driver (which rewrites addresses) and the
// simulator (which decodes every field). They sit in the lowest layer so that
// none of those has to include the HAL.
#pragma once

#include <cstdint>

// Result of every HAL operation on the offline-compiled path and of every
// node-configuration accessor.
typedef enum {
    HAL_SUCCESS = 0,
    HAL_FAIL = 1,                   // a value that cannot be encoded, bad argument or state
    HAL_MEMORY_NOT_ALIGNED = 2,     // memory block or configuration off its boundary
    HAL_MEMORY_BOUND_ERROR = 3,     // memory block too small
    HAL_UNSUPPORTED_PARAMETER = 4,  // parameter outside what the path supports
    HAL_HW_SPEC_VIOLATION = 5,      // value outside the hardware's range
    HAL_LINKING_ERROR = 6,          // ops that cannot be linked
    HAL_UNSUPPORTED_FEATURE = 7,    // feature the path does not offer
} HAL_RESULT;

// 6-bit `operationType` of a node; values of 20 and above are invalid.
typedef enum {
    RESERVED = 0,
    RESERVED_2 = 1,
    GEMM_V2_OP = 2,
    GEMV_V2_OP = 3,
    CONV_OP = 4,
    MAXPOOL_OP = 5,
    AVGPOOL_OP = 6,
    ELEMENTWISE_ADD = 7,
    ELEMENTWISE_MUL = 8,
    ELEMENTWISE_SUB = 9,
    CONV_DEPTHWISE_OP = 10,
    ROW_WISE_DOT_PRODUCT = 11,
    TRANS_CONV_OP = 12,
    GEMM_DIAG_WGT_OP = 13,
    DIRECT_POST_PROC_OP = 14,
    CV_FLIP_OP = 15,
    CV_SCALING_OP = 16,
    CV_ROTATION_OP = 17,
    ELEMENTWISE_MIN = 18,
    ELEMENTWISE_MAX = 19,
    NNHW_OPERATION_TYPE_COUNT = 20,
} NNHW_Operation_Type;

// The family of each operation type: which walker the core runs a node of that
// type with and which record fields it reads. Every "is it a convolution-family
// type" question is answered from this one table.
typedef enum : uint8_t {
    KESU_OP_FAMILY_NONE = 0,   // reserved types, row-wise dot product, 20 and above
    KESU_OP_FAMILY_GEMM,       // GEMM and GEMV
    KESU_OP_FAMILY_CONV,       // convolution, depthwise and transposed convolution: a kernel weight
    KESU_OP_FAMILY_POOL,       // max and average pooling
    KESU_OP_FAMILY_POST_PROC,  // direct per-channel post-processing
    KESU_OP_FAMILY_VISION,     // flip, scaling, rotation
    KESU_OP_FAMILY_ELEMWISE,   // add, multiply, subtract, diagonal GEMM, minimum, maximum
} kesu_op_family;

// Family of each operation type (index = type).
inline constexpr kesu_op_family kesu_op_type_family[NNHW_OPERATION_TYPE_COUNT] = {
    KESU_OP_FAMILY_NONE,      KESU_OP_FAMILY_NONE,     KESU_OP_FAMILY_GEMM,     KESU_OP_FAMILY_GEMM,
    KESU_OP_FAMILY_CONV,      KESU_OP_FAMILY_POOL,     KESU_OP_FAMILY_POOL,     KESU_OP_FAMILY_ELEMWISE,
    KESU_OP_FAMILY_ELEMWISE,  KESU_OP_FAMILY_ELEMWISE, KESU_OP_FAMILY_CONV,     KESU_OP_FAMILY_NONE,
    KESU_OP_FAMILY_CONV,      KESU_OP_FAMILY_ELEMWISE, KESU_OP_FAMILY_POST_PROC, KESU_OP_FAMILY_VISION,
    KESU_OP_FAMILY_VISION,    KESU_OP_FAMILY_VISION,   KESU_OP_FAMILY_ELEMWISE, KESU_OP_FAMILY_ELEMWISE,
};
static_assert(kesu_op_type_family[CONV_OP] == KESU_OP_FAMILY_CONV &&
                  kesu_op_type_family[CONV_DEPTHWISE_OP] == KESU_OP_FAMILY_CONV &&
                  kesu_op_type_family[TRANS_CONV_OP] == KESU_OP_FAMILY_CONV &&
                  kesu_op_type_family[GEMM_DIAG_WGT_OP] == KESU_OP_FAMILY_ELEMWISE &&
                  kesu_op_type_family[DIRECT_POST_PROC_OP] == KESU_OP_FAMILY_POST_PROC &&
                  kesu_op_type_family[ROW_WISE_DOT_PRODUCT] == KESU_OP_FAMILY_NONE &&
                  kesu_op_type_family[ELEMENTWISE_MAX] == KESU_OP_FAMILY_ELEMWISE,
              "operation type family table out of step with NNHW_Operation_Type");

inline constexpr kesu_op_family kesu_op_family_of(uint32_t t) {
    return t < NNHW_OPERATION_TYPE_COUNT ? kesu_op_type_family[t] : KESU_OP_FAMILY_NONE;
}
// GEMM and GEMV (2 and 3).
inline constexpr bool kesu_op_is_gemm(uint32_t t) { return kesu_op_family_of(t) == KESU_OP_FAMILY_GEMM; }
// Convolution with a kernel weight: convolution, depthwise, transposed (4, 10, 12).
inline constexpr bool kesu_op_has_kernels(uint32_t t) { return kesu_op_family_of(t) == KESU_OP_FAMILY_CONV; }
// Max and average pooling (5, 6).
inline constexpr bool kesu_op_is_pool(uint32_t t) { return kesu_op_family_of(t) == KESU_OP_FAMILY_POOL; }
// Flip, scaling, rotation (15 to 17).
inline constexpr bool kesu_op_is_vision(uint32_t t) { return kesu_op_family_of(t) == KESU_OP_FAMILY_VISION; }
// Element-wise engine types (7, 8, 9, 13, 18, 19).
inline constexpr bool kesu_op_is_elemwise(uint32_t t) { return kesu_op_family_of(t) == KESU_OP_FAMILY_ELEMWISE; }
// Types whose input is a channel-sliced tensor run by the convolution walker:
// the convolution family, pooling, direct post-processing and vision (4, 5, 6,
// 10, 12, 14 to 17).
inline constexpr bool kesu_op_is_tensor_in(uint32_t t) {
    const kesu_op_family f = kesu_op_family_of(t);
    return f == KESU_OP_FAMILY_CONV || f == KESU_OP_FAMILY_POOL || f == KESU_OP_FAMILY_POST_PROC ||
           f == KESU_OP_FAMILY_VISION;
}
// Whether a node of type `next` takes a convolution-family node's output cast
// to matrix rows on its way back into the core (`lb_format_cast_en` set on the
// producer, `format` its `loopback_format`): GEMM reads the rows as they are
// (format 0), the row-wise dot product either form, GEMV and the element-wise
// engine the other (format 1).
inline constexpr bool kesu_loopback_to_matrix_allowed(uint32_t next, uint32_t format) {
    if (next == GEMM_V2_OP) return format == 0;
    if (next == ROW_WISE_DOT_PRODUCT) return true;
    return format == 1 && (next == GEMV_V2_OP || next == ELEMENTWISE_ADD || next == ELEMENTWISE_MUL ||
                           next == ELEMENTWISE_SUB || next == GEMM_DIAG_WGT_OP || next == ELEMENTWISE_MIN ||
                           next == ELEMENTWISE_MAX);
}
// Whether the core can hand a node of type `next` the output of a node of
// type `prev` looped back in the form the producer asks (`cast_en`, `format`):
// without a cast, a matrix producer's rows go over as they are and a
// convolution-family producer's tensor only into another; with one, a tensor
// becomes matrix rows for the consumers above, and matrix rows a tensor for a
// convolution-family consumer.
inline constexpr bool kesu_loopback_taken(uint32_t prev, uint32_t cast_en, uint32_t format, uint32_t next) {
    if (!kesu_op_is_tensor_in(prev)) return cast_en == 0 || kesu_op_is_tensor_in(next);
    return cast_en == 0 ? kesu_op_is_tensor_in(next) : kesu_loopback_to_matrix_allowed(next, format);
}
// The windowed convolution family without direct post-processing (4, 5, 6, 10,
// 12, 15 to 17).
inline constexpr bool kesu_op_is_windowed(uint32_t t) {
    return kesu_op_is_tensor_in(t) && kesu_op_family_of(t) != KESU_OP_FAMILY_POST_PROC;
}

// 3-bit width codes of `inputBitWidth`, `outputBitWidth` and `weightBitWidth`.
typedef enum {
    THREE_BITS = 0,
    SIX_BITS = 1,
    FOUR_BITS = 2,
    EIGHT_BITS = 3,
    SIXTEEN_BITS = 4,
    THIRTY_TWO_BITS = 5,
    TEN_BITS = 6,
    TWELVE_BITS = 7,
} Data_BitWidth;

// Decoded widths in bits.
typedef enum {
    MAPPED_THREE_BITS = 3,
    MAPPED_FOUR_BITS = 4,
    MAPPED_SIX_BITS = 6,
    MAPPED_EIGHT_BITS = 8,
    MAPPED_TEN_BITS = 10,
    MAPPED_TWELVE_BITS = 12,
    MAPPED_SIXTEEN_BITS = 16,
    MAPPED_THIRTY_TWO_BITS = 32,
} MAPPED_Data_BitWidth;

// Width in bits of each `Data_BitWidth` code (index = code).
inline constexpr uint8_t kesu_data_bitwidth_bits[8] = {3, 6, 4, 8, 16, 32, 10, 12};

// 4-bit `actv_sel`. Linear selectors: 0, 6, 8, 12, 13; non-linear: 1, 2, 3, 4,
// 5, 7, 9, 10; 11, 14 and 15 belong to neither class.
typedef enum {
    LIN_PROG_MIN_MAX = 0,
    TANH = 1,
    SIGMOID = 2,
    SWISH = 3,
    PROG_LUT = 4,
    EXPONENT = 5,
    RELU = 6,
    HARD_TANH_Q20 = 7,
    RELU6_Q20 = 8,
    GELU = 9,
    HARDSWISH_Q20 = 10,
    QUADRATIC = 11,
    PRELU = 12,
    PROG_PRELU = 13,
    GEN_CUBIC_SEL_LUT_ACT = 14,
    DISABLE_ACT = 15,
} NNHW_Activation_Type;

// 3-bit `lut_sel` (used with `GEN_CUBIC_SEL_LUT_ACT`).
typedef enum {
    CUBIC_LUT_SEL_SIGMOID = 0,
    CUBIC_LUT_SEL_TANH = 1,
    CUBIC_LUT_SEL_SWISH = 2,
    CUBIC_LUT_SEL_GELU = 3,
    CUBIC_LUT_SEL_PROG_LUT = 4,
    CUBIC_LUT_SEL_EXP = 5,
    CUBIC_LUT_SEL_HARDSWISH_Q20 = 6,
    CUBIC_LUT_SEL_FROM_CFG = 7,
} NNHW_Cubic_LUT_Sel_Type;

// 2-bit `wgt_compress_mode` as stored in the record.
typedef enum {
    KESU_NO_COMPRESSION = 0,
    KESU_DBNC_COMPRESSION = 1,
    KESU_BFMC_V3_COMPRESSION = 2,
} wgt_compress_mode_t;

// The HAL's own choice of weight compression; BFMC v1 and v2 cannot be encoded.
typedef enum {
    NO_COMPRESSION = 0,
    DBNC_COMPRESSION = 1,
    BFMC_V1_COMPRESSION = 2,
    BFMC_V2_COMPRESSION = 3,
    BFMC_V3_COMPRESSION = 4,
} compression_mode_t;

typedef enum {
    PACKED_ROW_FMT_NONE = 0,
    PACKED_ROW_FMT_ENABLE = 1,
    PACKED_ROW_FMT_DISABLE = 2,
} packed_row_format_t;

typedef enum {
    KESU_CORE_SMALL = 0,
    KESU_CORE_MID = 1,
    KESU_CORE_BIG = 2,
    KESU_CORE_MAX = 127,
} kesu_hal_core_type;
typedef kesu_hal_core_type hal_core_type;

typedef enum {
    KESU_CORE_ANY = 0,
    KESU_CORE_0 = 1,
    KESU_CORE_1 = 2,
} kesu_hal_core_id;
typedef kesu_hal_core_id hal_core_id;

// Argument records of the accessors. They live only in memory (never in a file
// or in the node configuration), so they use plain members in their natural
// layout; each member holds the value of the bit field of the same name.

// Core information from the driver.
typedef struct {
    uint8_t is_mac_count_queried;  // 1 once the driver has been asked
    uint8_t num_cores;             // 2-bit count code; high bit set means two cores
    kesu_hal_core_type core_type[2];
} kesu_hal_core_type_info;

// Memory-type bits of the four buffers (`client_burst_sel`: in bit 0, weight
// bit 1, bias/batch-norm bit 2, out bit 3).
typedef struct {
    uint8_t in_mem_type;
    uint8_t wgt_mem_type;
    uint8_t bn_bias_mem_type;
    uint8_t out_mem_type;
} hw_cfg_mem_type;

// Width codes and signedness of the three operands. As a 16-bit word (the view
// of record bytes 29 and 30): input code bits 0-2, output code bits 3-5, weight
// code bits 6-8, input, output and weight signedness bits 9-11, bit 15
// `gemm_out_r_shift_on`.
typedef struct {
    uint8_t inputBitWidth;   // Data_BitWidth
    uint8_t outputBitWidth;  // Data_BitWidth
    uint8_t weightBitWidth;  // Data_BitWidth
    uint8_t inputType;       // 1 signed
    uint8_t outputType;      // 1 signed
    uint8_t weightType;      // 1 signed
    uint8_t gemm_out_r_shift_on;
} Data_BitWidth_Type;

inline constexpr uint16_t Data_BitWidth_Type_to_word(const Data_BitWidth_Type &t) {
    return (uint16_t)((t.inputBitWidth & 7u) | ((t.outputBitWidth & 7u) << 3) |
                      ((t.weightBitWidth & 7u) << 6) | ((t.inputType & 1u) << 9) |
                      ((t.outputType & 1u) << 10) | ((t.weightType & 1u) << 11) |
                      ((t.gemm_out_r_shift_on & 1u) << 15));
}

inline constexpr Data_BitWidth_Type Data_BitWidth_Type_from_word(uint16_t w) {
    return Data_BitWidth_Type{(uint8_t)(w & 7u),         (uint8_t)((w >> 3) & 7u),
                              (uint8_t)((w >> 6) & 7u),  (uint8_t)((w >> 9) & 1u),
                              (uint8_t)((w >> 10) & 1u), (uint8_t)((w >> 11) & 1u),
                              (uint8_t)((w >> 15) & 1u)};
}

// Element-wise compute-unit controls (each member is one flag unless noted).
typedef struct {
    uint8_t input_interleave_en;
    uint8_t param_div_en;
    uint8_t constant_neg_en;
    uint8_t softmax_en;
    uint8_t layernorm_en;
    uint8_t reciprocal_shift_sel;
    uint8_t wgt_broadcast_en;
    uint8_t wgt_rpt_row_en;
    uint8_t row_based_op_en;
    uint8_t use_local_buf;
    uint8_t ew_const_en;
    uint8_t ew_direct_output_en;
    uint8_t square_en;
    uint8_t mean_en;
    uint8_t sqrt_en;
    uint8_t mean_shift_sel;
    uint8_t streaming_mode;
    uint8_t in_cmpr_en;
    uint8_t out_cmpr_en;
    uint8_t in_packed_row_mode;
    uint8_t out_packed_row_mode;
    uint16_t mean_scale;
} elemwise_cu_params_t;

// Saved-parameter settings of an element-wise node (2-bit codes).
typedef struct {
    uint8_t saved_param_out;  // 1 sums-or-max with max selected, 2 sums; 0 and 3 none
    uint8_t saved_param_in;   // non-zero: the local saved parameter is the constant
} saved_param_config_t;
