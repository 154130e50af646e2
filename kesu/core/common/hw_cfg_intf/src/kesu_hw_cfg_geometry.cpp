// Convolution geometry, TCM footprints and buffer sizes of a node.
#include <cinttypes>

#include "kesu_hal_log.h"
#include "kesu_hw_cfg_rules_internal.h"

using namespace kesu_rules;

// Computes one axis; padding is the sum of both sides. Impossible geometry returns 0, which
// callers must treat as an error since there is no separate status.
uint32_t kesu_hal_get_conv_out_dim(int32_t input, int32_t kernel, int32_t stride, int32_t padding, int32_t dilation,
                                   uint8_t pool_shift, uint8_t is_transposed) {
    int64_t out = 0;
    if (!is_transposed) {
        KESU_HAL_ENSURE(stride > 0, 0, "Convolution output size is invalid");
        // Span of the kernel with its gaps: kernel 3 at dilation 2 covers 3 + 2 * 1 = 5. With
        // input 32, padding 2 and stride 2 the output is (34 - 5) / 2 + 1 = 15.
        const int64_t dilated = (int64_t)kernel + ((int64_t)kernel - 1) * ((int64_t)dilation - 1);
        // Needed because integer division rounds toward zero: an input one element short at stride
        // 2 would give -1 / 2 + 1 = 1 instead of an error.
        KESU_HAL_ENSURE((int64_t)input + padding >= dilated, 0, "Convolution output size is invalid");
        out = ((int64_t)input + padding - dilated) / stride + 1;
    } else {
        KESU_HAL_ENSURE(stride > 0, 0, "Transpose convolution output size is invalid");
        // Length after stride - 1 zeros are put between neighbouring inputs: input 4 at stride 2
        // becomes 7. With kernel 3, padding 2 and dilation 1 the output is 7 + 2 - 2 = 7.
        const int64_t zero_inserted = (int64_t)input + ((int64_t)input - 1) * ((int64_t)stride - 1);
        const int64_t pad = (int16_t)padding, dil = (int16_t)dilation;
        KESU_HAL_ENSURE(pad + zero_inserted >= dil * ((int64_t)kernel - 1), 0,
                      "Transpose convolution output size is invalid");
        out = zero_inserted + pad - ((int64_t)kernel - 1) * dil;
    }
    // Inline pooling halves the size, rounding down: with a shift of 1, 15 becomes 7. Only the low
    // 16 bits take part.
    if (pool_shift != 0) out = (uint16_t)out >> pool_shift;
    return (uint32_t)out;
}

void kesu_hal_get_CV_out_X_Y(const Kesu_HW_Config_V6 *cfg, uint16_t *out_x, uint16_t *out_y) {
    const uint16_t w = (uint16_t)in_w(cfg), h = (uint16_t)in_h(cfg);
    const uint32_t t = type_of(cfg);
    if (t == CV_ROTATION_OP) {
        *out_x = h;
        *out_y = w;
    } else if (t == CV_SCALING_OP) {
        // Scaling changes one axis per node: mode 0 the width, mode 1 the height. In any other
        // mode neither output is written, so the caller must initialise both.
        const uint32_t mode = rd(cfg, KESU_CFG_CV_cfg_param);
        const uint16_t scaled = (uint16_t)(rd(cfg, KESU_CFG_scale_Xo_Yo) + 1u);
        if (mode == 0) {
            *out_x = scaled;
            *out_y = h;
        } else if (mode == 1) {
            *out_x = w;
            *out_y = scaled;
        }
    } else {
        *out_x = w;
        *out_y = h;
    }
}

// Pass-through nodes keep the input size, CV nodes have their own rules, and the rest go through
// the window formula. A window that does not fit shows up as a 0 dimension, not as a failing
// result.
HAL_RESULT kesu_hal_get_conv_out_X_Y(const Kesu_HW_Config_V6 *cfg, uint16_t *out_x, uint16_t *out_y) {
    const uint32_t t = type_of(cfg);
    if (t == DIRECT_POST_PROC_OP) {
        *out_x = (uint16_t)in_w(cfg);
        *out_y = (uint16_t)in_h(cfg);
        return HAL_SUCCESS;
    }
    if (t == CV_FLIP_OP || t == CV_SCALING_OP || t == CV_ROTATION_OP) {
        kesu_hal_get_CV_out_X_Y(cfg, out_x, out_y);
        return HAL_SUCCESS;
    }
    uint32_t kx = 0, ky = 0, dx = 0, dy = 0;
    hw_cfg_conv_get_kernel_x_y(cfg, &kx, &ky);
    hw_cfg_conv_get_dilation_x_y(cfg, &dx, &dy);
    const uint32_t mode = hw_cfg_conv_get_inline_pooling_mode(cfg);
    // Pooling mode 1 halves the width, 2 the height and 3 both.
    const uint8_t shift_x = (mode == 1 || mode == 3) ? 1 : 0;
    const uint8_t shift_y = (mode == 2 || mode == 3) ? 1 : 0;
    const uint8_t transposed = t == TRANS_CONV_OP;
    *out_x = (uint16_t)kesu_hal_get_conv_out_dim(
        (int32_t)in_w(cfg), (int32_t)kx, (int32_t)rd(cfg, KESU_CFG_stride_x) + 1,
        (int32_t)(rd(cfg, KESU_CFG_conv_padding_l_val) + rd(cfg, KESU_CFG_conv_padding_r_val)), (int32_t)dx, shift_x,
        transposed);
    *out_y = (uint16_t)kesu_hal_get_conv_out_dim(
        (int32_t)in_h(cfg), (int32_t)ky, (int32_t)rd(cfg, KESU_CFG_stride_y) + 1,
        (int32_t)(rd(cfg, KESU_CFG_conv_padding_t_val) + rd(cfg, KESU_CFG_conv_padding_b_val)), (int32_t)dy, shift_y,
        transposed);
    return HAL_SUCCESS;
}

// Odd codes count in steps of eight channels and even codes in steps of one: 1 gives 8 and 7 gives
// 32, while 0 gives 1 and 6 gives 4.
uint32_t kesu_hal_decode_in_channels(uint32_t code) { return (code & 1u) ? 4u * code + 4u : code / 2u + 1u; }

uint32_t kesu_hal_get_conv_out_channels(const Kesu_HW_Config_V6 *cfg) {
    const uint32_t t = type_of(cfg);
    // Pooling and types 14 to 17 keep the input's channel count; the kernel fields are not
    // consulted for them.
    if (t == MAXPOOL_OP || t == AVGPOOL_OP || (t >= 14 && t <= 17)) return in_ch(cfg);
    // Kernels are stored in groups of eight, less one, and the padding takes off the unused ones:
    // a field value of 3 gives 32, and a padding of 2 leaves 30.
    const uint32_t ch = (rd(cfg, KESU_CFG_num_kernels) + 1u) * 8u;
    const uint32_t pad = rd(cfg, KESU_CFG_co_m_padding);
    return pad != 0 ? ch - pad : ch;
}

// Channels are laid out in groups of 4 for 9- to 16-bit data and of 8 otherwise. Rows are rounded
// up to 16 bytes and the height to an even number. Arguments are cut to 16 bits first.
uint64_t get_conv_activation_in_HW_TCM_size(uint32_t width, uint32_t height, uint32_t channels, uint32_t bits,
                                            uint32_t left_padding) {
    const uint64_t w = (uint16_t)width, h = (uint16_t)height, c = (uint16_t)channels, b = (uint16_t)bits;
    const uint64_t group = (b >= 9 && b <= 16) ? 4 : 8;
    const uint64_t even_h = (h + 1) & ~(uint64_t)1;
    // Fewer channels than one group are stored densely: 3 channels, width 10 and 8 bits make 30
    // bytes, rounded to 32, and height 7 counts as 8, for 256 bytes.
    if (c < group) {
        const uint64_t row = ((c * w * b + 7) / 8 + 15) & ~(uint64_t)15;
        return row * even_h;
    }
    // A group takes 4 bytes per pixel below 5 bits and 8 bytes at both 8 and 16 bits. Width 10 at
    // 8 bits gives an 80-byte row; an odd left padding adds 8, and 88 rounds up to 96.
    const uint64_t bytes_per_pixel = b < 5 ? 4 : (b + 7) / 8 * group;
    const uint64_t row = (w * bytes_per_pixel + (((uint16_t)left_padding & 1u) ? 8 : 0) + 15) & ~(uint64_t)15;
    return (c / group) * even_h * row;
}

// Turns the stored fields back into user units, adding back the one taken off sizes, strides and
// dilations. The kernel comes straight from its fields, even under global pooling, where
// hw_cfg_conv_get_kernel_x_y reports the input size.
HAL_RESULT kesu_hw_cfg_update_conv_params(const Kesu_HW_Config_V6 *cfg, conv_user_inputs_t *p) {
    KESU_HAL_ENSURE(cfg != nullptr && p != nullptr, HAL_FAIL, "Invalid pointer error");
    const uint32_t t = type_of(cfg);
    const bool pool = t == MAXPOOL_OP || t == AVGPOOL_OP;
    p->in_ch = (int16_t)in_ch(cfg);
    p->in_x = (int16_t)in_w(cfg);
    p->in_y = (int16_t)in_h(cfg);
    p->kx = (int16_t)(rd(cfg, KESU_CFG_kernel_x) + 1u);
    p->ky = (int16_t)(rd(cfg, KESU_CFG_kernel_y) + 1u);
    p->s_x = (int16_t)(rd(cfg, KESU_CFG_stride_x) + 1u);
    p->s_y = (int16_t)(rd(cfg, KESU_CFG_stride_y) + 1u);
    p->dilated_x = (uint16_t)(rd(cfg, KESU_CFG_dilation_x) + 1u);
    p->dilated_y = (uint16_t)(rd(cfg, KESU_CFG_dilation_y) + 1u);
    p->pooling_en = pool ? 1 : 0;
    p->ko = (int16_t)kesu_hal_get_conv_out_channels(cfg);
    // Pooling and depthwise kernels span a single channel; others are stored in groups of eight,
    // less one, so 3 means 32.
    p->k_ch = (int16_t)((pool || t == CONV_DEPTHWISE_OP) ? 1u : (rd(cfg, KESU_CFG_num_kernels_grp) + 1u) * 8u);
    p->pad_x_l = (uint16_t)rd(cfg, KESU_CFG_conv_padding_l_val);
    p->pad_x_r = (uint16_t)rd(cfg, KESU_CFG_conv_padding_r_val);
    p->pad_y_t = (uint16_t)rd(cfg, KESU_CFG_conv_padding_t_val);
    p->pad_y_b = (uint16_t)rd(cfg, KESU_CFG_conv_padding_b_val);
    p->transpose_conv = t == TRANS_CONV_OP ? 1 : 0;
    p->inline_x_enable = (uint16_t)rd(cfg, KESU_CFG_inline_pooling_type);
    p->inline_y_enable = 0;
    p->act_streaming = (uint8_t)rd(cfg, KESU_CFG_streaming_mode);
    p->channel_first = (uint8_t)rd(cfg, KESU_CFG_no_channel_slicing_in);
    return HAL_SUCCESS;
}

// ---- Buffer sizes ------------------------------------------------------------

namespace {

enum class Family { kElemwise, kGemm, kConv, kNone };

// Element-wise types are tested first, so the later range tests see only what remains.
Family family_of(uint32_t t) {
    if (is_ew(t)) return Family::kElemwise;
    if (t <= 3) return Family::kGemm;
    if (is_tensor_in(t)) return Family::kConv;  // convolution family and 14
    return Family::kNone;                        // 11, 20 and above
}

bool compressed(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_wgt_compress_mode) != 0; }

// N, M and K in natural units, read from the fields (non-convolution views).
uint64_t n_of(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_N); }
// M and K are stored in pairs, so a field value of 8 means 16. The 64-bit factor keeps the size
// products below from overflowing 32 bits.
uint64_t m_of(const Kesu_HW_Config_V6 *cfg) { return 2ull * rd(cfg, KESU_CFG_M); }
uint64_t k_of(const Kesu_HW_Config_V6 *cfg) { return 2ull * rd(cfg, KESU_CFG_K); }

uint64_t conv_out_bytes(const Kesu_HW_Config_V6 *cfg) {
    // Start at zero because a scaling node with a mode other than 0 or 1 leaves them unwritten;
    // its output size then comes out as 0.
    uint16_t w = 0, h = 0;
    kesu_hal_get_conv_out_X_Y(cfg, &w, &h);
    return (uint64_t)kesu_hal_get_conv_out_channels(cfg) * w * h * hw_cfg_get_out_bw(cfg) / 8;
}

}  // namespace

uint64_t hw_cfg_get_input_size(const Kesu_HW_Config_V6 *cfg) {
    switch (family_of(type_of(cfg))) {
    case Family::kElemwise:
    case Family::kGemm: return n_of(cfg) * k_of(cfg) * hw_cfg_get_in_bw(cfg) / 8;
    case Family::kConv: return (uint64_t)in_w(cfg) * in_h(cfg) * hw_cfg_get_in_bw(cfg) * in_ch(cfg) / 8;
    default: return 0;
    }
}

// GEMM turns an N x K input into an N x M output, while element-wise nodes keep N x K.
uint64_t hw_cfg_get_output_size(const Kesu_HW_Config_V6 *cfg) {
    switch (family_of(type_of(cfg))) {
    case Family::kElemwise: return n_of(cfg) * k_of(cfg) * hw_cfg_get_out_bw(cfg) / 8;
    case Family::kGemm: return n_of(cfg) * m_of(cfg) * hw_cfg_get_out_bw(cfg) / 8;
    case Family::kConv: return conv_out_bytes(cfg);
    default: return 0;
    }
}

// A compressed size cannot be worked out from the shape, so the size stored in the node is
// returned instead. Element-wise nodes with a constant operand have no weight matrix and give 0,
// but only after the compression test.
uint64_t hw_cfg_get_weight_size(const Kesu_HW_Config_V6 *cfg) {
    const uint32_t t = type_of(cfg);
    switch (family_of(t)) {
    case Family::kElemwise:
        if (compressed(cfg)) return hw_cfg_get_wgt_size(cfg);
        if (rd(cfg, KESU_CFG_elementwise_const_enable)) return 0;
        return m_of(cfg) * k_of(cfg) * hw_cfg_get_wgt_bw(cfg) / 8;
    case Family::kGemm:
        if (compressed(cfg)) return hw_cfg_get_wgt_size(cfg);
        return m_of(cfg) * k_of(cfg) * hw_cfg_get_wgt_bw(cfg) / 8;
    case Family::kConv: {
        if (t == MAXPOOL_OP || t == AVGPOOL_OP || t == DIRECT_POST_PROC_OP) return 0;
        if (compressed(cfg)) return hw_cfg_get_wgt_size(cfg);
        uint32_t kx = 0, ky = 0;
        hw_cfg_conv_get_kernel_x_y(cfg, &kx, &ky);
        // A depthwise kernel covers one channel. At 3 x 3, 8 bits, 32 outputs and 16 inputs the
        // weights take 4608 bytes, or 288 if depthwise.
        const uint64_t kernel_ch = t == CONV_DEPTHWISE_OP ? 1 : in_ch(cfg);
        return (uint64_t)hw_cfg_get_wgt_bw(cfg) * kx * ky * kesu_hal_get_conv_out_channels(cfg) * kernel_ch / 8;
    }
    default: return 0;
    }
}

// The bias-shaped buffer of a node: 4 bytes per output channel (per weight row).
static uint64_t bias_shaped(const Kesu_HW_Config_V6 *cfg) {
    const uint32_t t = type_of(cfg);
    // 32 is eight channels of 4 bytes each, so a field value of 3 gives 128 bytes. Channel padding
    // is not taken off here, unlike in kesu_hal_get_conv_out_channels.
    if (family_of(t) == Family::kConv && t != DIRECT_POST_PROC_OP) return (rd(cfg, KESU_CFG_num_kernels) + 1ull) * 32;
    return m_of(cfg) * 4;
}

// Only element-wise nodes are checked for the bias flag; other types report a size whether or not
// it is set.
uint64_t hw_cfg_get_bias_size(const Kesu_HW_Config_V6 *cfg) {
    if (family_of(type_of(cfg)) == Family::kElemwise && !hw_cfg_is_bias_en(cfg)) return 0;
    return bias_shaped(cfg);
}

// Presence is decided by the buffer address, not by the scaling mode, so the address must be set
// before asking.
uint64_t hw_cfg_get_bn_size(const Kesu_HW_Config_V6 *cfg) {
    if (hw_cfg_get_pp_buf_addr(cfg) == 0) return 0;
    return bias_shaped(cfg);
}

// Accepts up to 4294967295. On refusal the output stays untouched; a null output makes this a pure
// check, and a null name is logged as "buffer".
HAL_RESULT kesu_hal_size_to_u32(uint64_t size, const char *what, uint32_t *out) {
    KESU_HAL_ENSURE(size <= UINT32_MAX, HAL_FAIL, "%s size %" PRIu64 " does not fit in 32 bits", what ? what : "buffer",
                  size);
    if (out) *out = (uint32_t)size;
    return HAL_SUCCESS;
}
