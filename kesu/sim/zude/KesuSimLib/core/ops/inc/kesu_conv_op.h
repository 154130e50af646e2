// The convolution-family operator: the decoded geometry of a node (input and
// output extents, channels and their slices, kernels, paddings, skips).
//
// The tensor sizes of the simulator (local sizes, memory footprints, row sizes)
// rest on this geometry. Computing a convolution or pooling node is not
// available here: Process refuses the node rather than leave its output
// unwritten.
#pragma once

#include "kesu_operator.h"

class Kesu_Conv_Op : public Kesu_Operator {
public:
    explicit Kesu_Conv_Op(const void *pCfg);

    Kesu_RESULT Process(void *inputPtr, void *wgtPtr, void *outputPtr) override;

    // Zero channels appended to the input in force-slice mode.
    static u16 get_ci_force_padding(bool force_slice_mode_on, u16 Ci, u8 actBitwidth, u8 operationType,
                                    u8 co_padding, bool is_DW_conv);
    // Output extent of one axis (halved when inline_pool_scale_rshft is set).
    static u16 get_conv_out_size(int input, int kernel, int stride, int padding, int dilation,
                                 u8 inline_pool_scale_rshft, u8 operationType, bool is_global_pool);
    // The four padding fields of a configuration.
    static void get_padding_values(const void *pCfg, u8 *pad_left, u8 *pad_right, u8 *pad_top, u8 *pad_bottom);

    u16 Ci = 0;
    u16 Xi = 0, Yi = 0;
    u16 m_Ci_force_padding = 0;
    u16 Kc = 1;
    u16 Kx = 0, Ky = 0;
    u16 num_kernels = 0;
    u64 kernel_size = 0;  // samples per kernel (64-bit: a global pool spans the whole input)
    u8 sub_slice_mode = 0;
    u8 in_chan_slice_first = 0;
    u16 Co = 0;
    u16 m_Co_no_padding = 0;
    u16 Xo = 0, Yo = 0;
    u16 kernel_padding = 0;
    u16 Kxfac = 0;
    u8 strd_x = 1, strd_y = 1;
    u8 padding_top = 0, padding_bottom = 0, padding_left = 0, padding_right = 0;
    u16 pad_value = 0;
    u8 is_repeat_padding_on = 0;
    u8 dilate_x = 1, dilate_y = 1;
    u8 transpose_conv = 0;
    u8 is_group_conv = 0;
    u16 num_groups = 1, num_in_chans_grp = 0, num_kernels_grp = 0;
    u16 num_in_chans_per_slice = 8, num_out_chans_per_slice = 8;
    u32 m_slice_stride_in = 0, m_slice_stride_in_local = 0;
    u32 slice_stride_out = 0;
    u8 inline_pooling_mode = 0;
    u8 inline_pooling_type = 0;
    u8 is_global_pool_on = 0;
    u8 co_padding = 0;
    bool is_DW_conv = false;
    bool m_force_slice_mode_on = false;
    bool m_channel_first_out_en = false;
    u8 m_deconv_stride_y = 1, m_deconv_stride_x = 1;
    u8 actv_streaming_on = 0;
    u8 m_weights_present = 1;
    u8 m_front_skip_in_slice_mode_bytes = 0;
    u8 m_front_skip_in_subslice_mode_samples = 0;
    u8 m_front_skip_out_bytes = 0;
    bool m_no_channel_slicing_in = false;
    u32 m_chan_slice_stride_in = 0;
    bool output_comp_packed_write_en = false;
    bool loopback_format_cast_en = false;
    // The im2col matrix of the convolution processing (rows of kernel_size
    // positions); post-processing reads it for the asymmetric-weight correction.
    u8 *im2col_out_matrix = nullptr;
};

// Channels per slice of a width: 4 for 9- to 16-bit samples, else 8.
inline u32 kesu_chans_per_slice(u32 bits) { return (bits > 8 && bits <= 16) ? 4 : 8; }
