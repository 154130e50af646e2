// Codes through which the simulator reads a node configuration. The values are
// the hardware's; the HAL writes the same codes.
#pragma once

#include "kesu_sim_types.h"

// 6-bit operation type of a node.
enum NNHW_Operation_Type : u8 {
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
};

// 3-bit width code of an operand (inputBitWidth, outputBitWidth, weightBitWidth).
// The codes are not in width order.
enum Data_BitWidth : u8 {
    THREE_BITS = 0,
    SIX_BITS = 1,
    FOUR_BITS = 2,
    EIGHT_BITS = 3,
    SIXTEEN_BITS = 4,
    THIRTY_TWO_BITS = 5,
    TEN_BITS = 6,
    TWELVE_BITS = 7,
};

// Decoded widths in bits (Kesu_Util::decode_hw_cfg_bit_width maps a code to these).
enum MAPPED_Data_BitWidth : u8 {
    MAPPED_THREE_BITS = 3,
    MAPPED_FOUR_BITS = 4,
    MAPPED_SIX_BITS = 6,
    MAPPED_EIGHT_BITS = 8,
    MAPPED_TEN_BITS = 10,
    MAPPED_TWELVE_BITS = 12,
    MAPPED_SIXTEEN_BITS = 16,
    MAPPED_THIRTY_TWO_BITS = 32,
};

// Signedness bit of an operand (inputType, outputType, weightType).
enum Data_Type : u8 {
    UNSIGNED = 0,
    SIGNED = 1,
};
