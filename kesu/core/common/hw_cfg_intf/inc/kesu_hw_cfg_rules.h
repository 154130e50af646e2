// Rules derived from a node configuration, and the post-processing encoders.
//
// Geometry of convolution-family nodes, the TCM footprint of a convolution
// input, the byte sizes of a node's buffers, whether consecutive nodes may share
// a job, whether a node's output can be looped back into the next node, and the
// encoders of batch norm, dequantisation, activation and output quantisation.
// Everything reads and writes the record through the accessors and the field
// table.
//
// Buffer sizes are computed in 64 bits (field maxima reach well past 2^32);
// where a 32-bit size is required, kesu_hal_size_to_u32 refuses one that does
// not fit.
#pragma once

#include <cstdint>

#include "kesu_hw_cfg_intf.h"

// ---- Parameter records -----------------------------------------------------------

typedef enum {
    HAL_NO_ACTIVATION = 0,
    HAL_ACT_MIN_MAX = 1,
    HAL_ACT_RELU = 2,
    HAL_ACT_TANH = 3,
    HAL_ACT_SIGMOID = 4,
    HAL_ACT_PRELU = 5,
    HAL_ACT_EXP = 6,
    HAL_ACT_GELU = 7,
    HAL_ACT_SWISH = 8,
    HAL_ACT_HARDSWISH = 9,
    HAL_ACT_ELU = 10,
} hal_activation_type;

typedef struct {
    int32_t min_value;
    int32_t max_value;
    int16_t min_scale;
    int16_t mid_scale;
    int16_t max_scale;
    int32_t min_offset;
    int32_t mid_offset;
    int32_t max_offset;
    uint8_t scale_shift;
} hal_linear_act_param;

typedef struct {
    uint8_t inQ;   // Q factor of the activation's input
    uint8_t outQ;  // Q factor of its output
} hal_non_linear_act_param;

typedef struct {
    int32_t activation_type;  // hal_activation_type
    union {
        hal_linear_act_param linear_act;
        hal_non_linear_act_param non_linear_act;
    };
} hal_activation_param;

typedef struct {
    int16_t scale;
    int8_t shift;
    uint8_t alignment;
    int16_t offset;
} hal_quant_param;

typedef struct {
    int16_t scale;
    int8_t shift;
    uint8_t alignment;
} hal_dequant_param;

// The decoded geometry of a convolution node.
typedef struct {
    int16_t in_ch, in_x, in_y, ko, k_ch, kx, ky, s_x, s_y;
    uint16_t pooling_en, dilated_x, dilated_y, pad_x_l, pad_x_r, pad_y_t, pad_y_b, transpose_conv, inline_x_enable,
        inline_y_enable;
    uint8_t act_streaming;
    uint8_t channel_first;
    uint16_t reserved;
} conv_user_inputs_t;

// ---- Geometry ----------------------------------------------------------------------

// One output dimension of a convolution (or, with `is_transposed`, a transposed
// convolution); padding is the sum of both sides. 0 after an "ERR " line when
// the geometry is invalid.
uint32_t kesu_hal_get_conv_out_dim(int32_t input, int32_t kernel, int32_t stride, int32_t padding, int32_t dilation,
                                   uint8_t pool_shift, uint8_t is_transposed);
HAL_RESULT kesu_hal_get_conv_out_X_Y(const Kesu_HW_Config_V6 *cfg, uint16_t *out_x, uint16_t *out_y);
// Output size of a vision node; a scaling node with CV_cfg_param 2 or 3 leaves
// both outputs unwritten (callers initialise them).
void kesu_hal_get_CV_out_X_Y(const Kesu_HW_Config_V6 *cfg, uint16_t *out_x, uint16_t *out_y);
uint32_t kesu_hal_get_conv_out_channels(const Kesu_HW_Config_V6 *cfg);
// Channels of the 9-bit input channel code.
uint32_t kesu_hal_decode_in_channels(uint32_t code);
// Bytes an input activation takes in the TCM (all counts taken as 16-bit values).
uint64_t get_conv_activation_in_HW_TCM_size(uint32_t width, uint32_t height, uint32_t channels, uint32_t bits,
                                            uint32_t left_padding);
HAL_RESULT kesu_hw_cfg_update_conv_params(const Kesu_HW_Config_V6 *cfg, conv_user_inputs_t *params);

// ---- Buffer sizes (bytes, 64-bit) ---------------------------------------------------

uint64_t hw_cfg_get_input_size(const Kesu_HW_Config_V6 *cfg);
uint64_t hw_cfg_get_output_size(const Kesu_HW_Config_V6 *cfg);
uint64_t hw_cfg_get_weight_size(const Kesu_HW_Config_V6 *cfg);
uint64_t hw_cfg_get_bias_size(const Kesu_HW_Config_V6 *cfg);
uint64_t hw_cfg_get_bn_size(const Kesu_HW_Config_V6 *cfg);
// Narrows a size to 32 bits; one "ERR " line and HAL_FAIL when it does not fit.
HAL_RESULT kesu_hal_size_to_u32(uint64_t size, const char *what, uint32_t *out);

// ---- Linkability (1 yes) -------------------------------------------------------------

uint8_t kesu_hw_is_job_linkable(const Kesu_HW_Config_V6 *cfg);
uint8_t kesu_hw_is_job_within_op_linkable(const Kesu_HW_Config_V6 *prev, const Kesu_HW_Config_V6 *next);
uint8_t kesu_hw_is_job_within_op_linkable_new(const Kesu_HW_Config_V6 *prev, const Kesu_HW_Config_V6 *next,
                                              uint32_t nodes_in_list, uint8_t list_is_full_offload);

// ---- Loopback --------------------------------------------------------------------------

uint8_t check_conv_input_size_for_loopback(const Kesu_HW_Config_V6 *producer, const Kesu_HW_Config_V6 *consumer);
uint8_t check_tensor2matrix_map(hw_cfg_t producer, const Kesu_HW_Config_V6 *consumer, uint8_t update);
uint8_t check_matrix2tensor_map(hw_cfg_t producer, const Kesu_HW_Config_V6 *consumer, uint8_t update);
// The loopback decision for a producer and its consumer: writes the answer and
// the producer's `loopback_format`, or nothing when the pair cannot loop back at
// all. HAL_FAIL (after its line) for an unsupported producer, which is left
// untouched.
HAL_RESULT hw_cfg_get_loopback_info(hw_cfg_t producer, const Kesu_HW_Config_V6 *consumer, uint8_t *answer,
                                    uint8_t update);

// ---- Encoders ------------------------------------------------------------------------------

HAL_RESULT kesu_hal_set_bn_params(hw_cfg_t cfg, uint32_t mode, int32_t shift);
HAL_RESULT kesu_hal_set_dequant_param(hw_cfg_t cfg, const hal_dequant_param *param);
HAL_RESULT kesu_hal_set_activation_params(hw_cfg_t cfg, const hal_activation_param *param);
// `param` may be none: the type's default quantisation.
HAL_RESULT kesu_hal_set_quant_params(hw_cfg_t cfg, const hal_quant_param *param);
// 0 none, 1 linear, 2 non-linear.
uint8_t kesu_hal_get_activation_type(const Kesu_HW_Config_V6 *cfg);
