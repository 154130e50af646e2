// Layer types of the HAL (the `layer_type` of an op) and the family of each.
//
// Both HAL paths use these: the precompiled path reads the type from a model's
// metadata, the online path from the layer descriptor it configures. Every "is
// it a convolution-family layer" question is answered from the one table here.
#pragma once

#include <cstdint>

// Op kinds of the HAL (the common record's `layer_type`).
typedef enum {
    KESU_HAL_LSTM = 0,
    KESU_HAL_GRU = 1,
    KESU_HAL_SOFTMAX = 2,
    KESU_HAL_GLOBAL_AVERAGE_POOL = 3,
    KESU_HAL_CONVOLUTION_SUPER = 4,
    KESU_HAL_GEMM_SUPER = 5,
    KESU_HAL_ADD_SUPER = 6,
    KESU_HAL_CONVTRANSPOSE_SUPER = 7,
    KESU_HAL_MAX_POOL_SUPER = 8,
    KESU_HAL_AVERAGE_POOL_SUPER = 9,
    KESU_HAL_PER_CHAN_POST_PROC_SUPER = 10,
    KESU_HAL_SUB_SUPER = 11,
    KESU_HAL_MUL_SUPER = 12,
    KESU_HAL_LAYERNORM = 13,
    KESU_HAL_CV_FLIP = 14,
    KESU_HAL_CV_SCALING = 15,
    KESU_HAL_CV_ROTATE = 16,
    KESU_HAL_MIN_SUPER = 17,
    KESU_HAL_MAX_SUPER = 18,
    KESU_HAL_DIAG_GEMM = 19,
    KESU_HAL_TYPE_MAX = 20,
} KESU_HAL_LAYER_TYPE;

// The family of a layer type: which configurator and which walker its nodes
// come from.
typedef enum : uint8_t {
    KESU_HAL_FAMILY_NONE = 0,   // 20 and above
    KESU_HAL_FAMILY_RECURRENT,  // LSTM, GRU
    KESU_HAL_FAMILY_SM_LN,      // softmax, layer norm (element-wise engine groups)
    KESU_HAL_FAMILY_CONV,       // convolution, transposed convolution
    KESU_HAL_FAMILY_POOL,       // global average, max and average pooling
    KESU_HAL_FAMILY_POST_PROC,  // per-channel post-processing
    KESU_HAL_FAMILY_VISION,     // flip, scaling, rotation
    KESU_HAL_FAMILY_GEMM,       // GEMM
    KESU_HAL_FAMILY_ELEMWISE,   // add, subtract, multiply, minimum, maximum, diagonal GEMM
} kesu_hal_layer_family;

// Family of each layer type (index = type).
inline constexpr kesu_hal_layer_family kesu_hal_layer_type_family[KESU_HAL_TYPE_MAX] = {
    KESU_HAL_FAMILY_RECURRENT, KESU_HAL_FAMILY_RECURRENT, KESU_HAL_FAMILY_SM_LN,     KESU_HAL_FAMILY_POOL,
    KESU_HAL_FAMILY_CONV,      KESU_HAL_FAMILY_GEMM,      KESU_HAL_FAMILY_ELEMWISE,  KESU_HAL_FAMILY_CONV,
    KESU_HAL_FAMILY_POOL,      KESU_HAL_FAMILY_POOL,      KESU_HAL_FAMILY_POST_PROC, KESU_HAL_FAMILY_ELEMWISE,
    KESU_HAL_FAMILY_ELEMWISE,  KESU_HAL_FAMILY_SM_LN,     KESU_HAL_FAMILY_VISION,    KESU_HAL_FAMILY_VISION,
    KESU_HAL_FAMILY_VISION,    KESU_HAL_FAMILY_ELEMWISE,  KESU_HAL_FAMILY_ELEMWISE,  KESU_HAL_FAMILY_ELEMWISE,
};
static_assert(kesu_hal_layer_type_family[KESU_HAL_GLOBAL_AVERAGE_POOL] == KESU_HAL_FAMILY_POOL &&
                  kesu_hal_layer_type_family[KESU_HAL_CONVTRANSPOSE_SUPER] == KESU_HAL_FAMILY_CONV &&
                  kesu_hal_layer_type_family[KESU_HAL_PER_CHAN_POST_PROC_SUPER] == KESU_HAL_FAMILY_POST_PROC &&
                  kesu_hal_layer_type_family[KESU_HAL_LAYERNORM] == KESU_HAL_FAMILY_SM_LN &&
                  kesu_hal_layer_type_family[KESU_HAL_CV_ROTATE] == KESU_HAL_FAMILY_VISION &&
                  kesu_hal_layer_type_family[KESU_HAL_DIAG_GEMM] == KESU_HAL_FAMILY_ELEMWISE,
              "layer type family table out of step with KESU_HAL_LAYER_TYPE");

inline constexpr kesu_hal_layer_family kesu_hal_layer_family_of(uint32_t t) {
    return t < KESU_HAL_TYPE_MAX ? kesu_hal_layer_type_family[t] : KESU_HAL_FAMILY_NONE;
}
// Global average, max and average pooling (3, 8, 9).
inline constexpr bool kesu_hal_layer_is_pool(uint32_t t) { return kesu_hal_layer_family_of(t) == KESU_HAL_FAMILY_POOL; }
// Flip, scaling, rotation (14 to 16).
inline constexpr bool kesu_hal_layer_is_vision(uint32_t t) {
    return kesu_hal_layer_family_of(t) == KESU_HAL_FAMILY_VISION;
}
// Element-wise layers (6, 11, 12, 17, 18, 19).
inline constexpr bool kesu_hal_layer_is_elemwise(uint32_t t) {
    return kesu_hal_layer_family_of(t) == KESU_HAL_FAMILY_ELEMWISE;
}
// Softmax and layer norm (2, 13).
inline constexpr bool kesu_hal_layer_is_sm_ln(uint32_t t) { return kesu_hal_layer_family_of(t) == KESU_HAL_FAMILY_SM_LN; }
// Layers built by the convolution configurator: convolution, pooling,
// post-processing and vision (3, 4, 7, 8, 9, 10, 14, 15, 16).
inline constexpr bool kesu_hal_layer_is_tensor(uint32_t t) {
    const kesu_hal_layer_family f = kesu_hal_layer_family_of(t);
    return f == KESU_HAL_FAMILY_CONV || f == KESU_HAL_FAMILY_POOL || f == KESU_HAL_FAMILY_POST_PROC ||
           f == KESU_HAL_FAMILY_VISION;
}
// Tensor layers without a weight: pooling, post-processing, vision (3, 8, 9,
// 10, 14, 15, 16).
inline constexpr bool kesu_hal_layer_is_weightless_tensor(uint32_t t) {
    return kesu_hal_layer_is_tensor(t) && kesu_hal_layer_family_of(t) != KESU_HAL_FAMILY_CONV;
}
// The windowed convolution set: convolution, transposed convolution, max and
// average pooling and vision (4, 7, 8, 9, 14, 15, 16). Per-channel post-
// processing has no window, and a global average pool reduces the whole plane.
inline constexpr bool kesu_hal_layer_is_conv_set(uint32_t t) {
    return kesu_hal_layer_is_tensor(t) && t != KESU_HAL_PER_CHAN_POST_PROC_SUPER && t != KESU_HAL_GLOBAL_AVERAGE_POOL;
}
