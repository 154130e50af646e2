// Records every fused ("super") layer shares: the 40-byte SuperLayerProps
// record of the post-processing chain, with the accessors of its mode word,
// and the 64-byte window geometry of convolution and pooling layers. The host
// operators and the offload adaptor's translation both read them.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- SuperLayerProps (model file record, 40 bytes, little-endian) ---------

typedef enum dequant_block_mode {
    DEQUANT_MODE_NONE = 0,
    DEQUANT_MODE_BN = 1,
    DEQUANT_MODE_DEQUANT = 2,
    DEQUANT_MODE_BN_AND_WEIGHTMEAN_PERCHANNEL_ASYM = 3,
    DEQUANT_MODE_MAX = 4,
} dequant_block_mode;

typedef enum fused_activation {
    ORU_FUSED_ACTIVATION_LIN_PROG = 0,
    ORU_FUSED_ACTIVATION_TANH = 1,
    ORU_FUSED_ACTIVATION_SIGMOID = 2,
    ORU_FUSED_ACTIVATION_SWISH = 3,
    ORU_FUSED_ACTIVATION_LUT_PROG = 4,
    ORU_FUSED_ACTIVATION_EXP = 5,
    ORU_FUSED_ACTIVATION_RELU = 6,
    ORU_FUSED_ACTIVATION_HARDTANH = 7,
    ORU_FUSED_ACTIVATION_RELU6 = 8,
    ORU_FUSED_ACTIVATION_GELU = 9,
    ORU_FUSED_ACTIVATION_HARDSWISH = 10,
    ORU_FUSED_ACTIVATION_QUADRATIC = 11,
    ORU_FUSED_ACTIVATION_PRELU = 12,
    ORU_FUSED_ACTIVATION_PRELU_PROG = 13,
    ORU_FUSED_ACTIVATION_GENERIC_CUBIC = 14,
    ORU_FUSED_ACTIVATION_DISABLED = 15,
    ORU_FUSED_ACTIVATION_COUNT = 16,
} fused_activation;

typedef enum inline_pooling_mode {
    INLINE_POOL_NONE = 0,
    INLINE_POOL_2x1_AVGPOOL = 1,
    INLINE_POOL_2x1_MAXPOOL = 2,
    INLINE_POOL_1x2_AVGPOOL = 3,
    INLINE_POOL_1x2_MAXPOOL = 4,
    INLINE_POOL_2x2_AVGPOOL = 5,
    INLINE_POOL_2x2_MAXPOOL = 6,
    INLINE_POOL_MAX = 7,
} inline_pooling_mode;

typedef struct SuperLayerProps {
    int32_t min_threshold;   // 0: values strictly below take the min segment
    int32_t max_threshold;   // 4: values strictly above take the max segment
    int32_t min_offset;      // 8
    int32_t mid_offset;      // 12
    int32_t max_offset;      // 16
    int16_t min_scale;       // 20
    int16_t mid_scale;       // 22
    int16_t max_scale;       // 24
    int16_t dequant_scale;   // 26
    int16_t quant_scale;     // 28
    int16_t quant_offset;    // 30
    uint16_t mode_bits;      // 32: bit field word, read through the accessors below
    int8_t dequant_shift;    // 34
    int8_t quant_shift;      // 35
    int8_t non_linear_inQ;   // 36
    int8_t non_linear_outQ;  // 37
    int8_t cu_out_r_shift;   // 38
    int8_t original_op;      // 39: carried, not read
} SuperLayerProps;

static_assert(sizeof(SuperLayerProps) == 40, "SuperLayerProps is 40 bytes");
static_assert(offsetof(SuperLayerProps, max_threshold) == 4);
static_assert(offsetof(SuperLayerProps, min_offset) == 8);
static_assert(offsetof(SuperLayerProps, mid_offset) == 12);
static_assert(offsetof(SuperLayerProps, max_offset) == 16);
static_assert(offsetof(SuperLayerProps, min_scale) == 20);
static_assert(offsetof(SuperLayerProps, mid_scale) == 22);
static_assert(offsetof(SuperLayerProps, max_scale) == 24);
static_assert(offsetof(SuperLayerProps, dequant_scale) == 26);
static_assert(offsetof(SuperLayerProps, quant_scale) == 28);
static_assert(offsetof(SuperLayerProps, quant_offset) == 30);
static_assert(offsetof(SuperLayerProps, mode_bits) == 32);
static_assert(offsetof(SuperLayerProps, dequant_shift) == 34);
static_assert(offsetof(SuperLayerProps, quant_shift) == 35);
static_assert(offsetof(SuperLayerProps, non_linear_inQ) == 36);
static_assert(offsetof(SuperLayerProps, non_linear_outQ) == 37);
static_assert(offsetof(SuperLayerProps, cu_out_r_shift) == 38);
static_assert(offsetof(SuperLayerProps, original_op) == 39);

// Fields of the bit field word at offset 32 (bit 0 = least significant bit).
static inline uint32_t superlayer_props_dequant_mode(const SuperLayerProps *p) { return p->mode_bits & 0x3u; }
static inline uint32_t superlayer_props_quant_en(const SuperLayerProps *p) { return (p->mode_bits >> 2) & 0x1u; }
static inline uint32_t superlayer_props_activation_type(const SuperLayerProps *p) { return (p->mode_bits >> 3) & 0xFu; }
static inline uint32_t superlayer_props_inline_pooling_mode(const SuperLayerProps *p) { return (p->mode_bits >> 7) & 0x7u; }
static inline uint32_t superlayer_props_reserved(const SuperLayerProps *p) { return (p->mode_bits >> 10) & 0x7u; }
static inline uint32_t superlayer_props_linear_act_type(const SuperLayerProps *p) { return (p->mode_bits >> 13) & 0x7u; }

// The bit field word for the given fields (each masked to its width).
static inline uint16_t superlayer_props_make_mode_bits(uint32_t dequant_mode, uint32_t quant_en,
                                                       uint32_t activation_type, uint32_t inline_pooling,
                                                       uint32_t linear_act_type = 0)
{
    return static_cast<uint16_t>((dequant_mode & 0x3u) | ((quant_en & 0x1u) << 2) | ((activation_type & 0xFu) << 3) |
                                 ((inline_pooling & 0x7u) << 7) | ((linear_act_type & 0x7u) << 13));
}

// ---- window geometry (64 bytes, as in the model file) ---------------------------

// Axis 1 runs along H (dims[2]) and axis 2 along W (dims[3]) of an
// [N, C, H, W] tensor; axis 0 carries no spatial meaning.
typedef struct PoolingParam {
    int16_t ndim;
    int16_t group;
    int32_t kernel[3];
    int32_t stride[3];
    int32_t dilation[3];
    int32_t padding_start[3];
    int32_t padding_end[3];
} PoolingParam;

static_assert(sizeof(PoolingParam) == 64, "PoolingParam is 64 bytes");
static_assert(offsetof(PoolingParam, group) == 2);
static_assert(offsetof(PoolingParam, kernel) == 4);
static_assert(offsetof(PoolingParam, stride) == 16);
static_assert(offsetof(PoolingParam, dilation) == 28);
static_assert(offsetof(PoolingParam, padding_start) == 40);
static_assert(offsetof(PoolingParam, padding_end) == 52);
