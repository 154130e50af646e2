// The convolution-family operator: the decoded geometry of a node (input and
// output extents, channels and their slices, kernels, paddings, skips), its
// hardware limits and its computation.
//
// Convolutions are computed as the hardware does: the input is padded,
// unrolled into one row of kernel-window samples per output pixel (im2col)
// and multiplied with the weight rows; a depth-wise convolution multiplies
// each channel's window with its own kernel directly. Pooling reduces the
// padded windows per channel; inline pooling shrinks a post-processed output
// in place. The tensor sizes of the simulator (local sizes, memory
// footprints, row sizes) rest on this geometry.
#pragma once

#include "kesu_operator.h"

enum CONV_INLINE_POOLING_MODE : u8 {
    CONV_NO_INLINE_POOLING = 0,
    CONV_INLINE_POOLING_2_1 = 1,
    CONV_INLINE_POOLING_1_2 = 2,
    CONV_INLINE_POOLING_2_2 = 3,
};
enum CONV_INLINE_POOLING_TYPE : u8 {
    CONV_INLINE_MAX_POOL = 0,
    CONV_INLINE_AVG_POOL = 1,
};

class Kesu_Conv_Op : public Kesu_Operator {
public:
    explicit Kesu_Conv_Op(const void *pCfg);

    // The family's hardware limits: 0 or KESU_HW_SPEC_VIOLATION with one line.
    Kesu_RESULT constraints_check() override;
    // The node's raw output: one accumulator per output pixel and channel,
    // pixel-major (32-bit, or 64-bit when the product accumulates in 64 bits).
    Kesu_RESULT Process(void *inputPtr, void *wgtPtr, void *outputPtr) override;
    // 2x1, 1x2 or 2x2 maximum or average of the post-processed output, in place.
    Kesu_RESULT inline_pooling(u8 *outPtr) override;
    // Transposed-convolution steps; nothing here.
    virtual void deconv_activation_rpt_pad(const u8 *inpActPtr, u8 *rpt_pad_actv, u16 im_y, u16 im_x,
                                           u16 rpt_pad_new_im_y, u16 rpt_pad_new_im_x, u16 im_chans,
                                           u8 actvBitWidth, u8 **outPtr, u16 deconv_pad_value);
    virtual void deconv_activation_zero_insertion(u8 *inPtr, u8 *outPtr);
    virtual void get_original_deconv_dim(u16 *x, u16 *y);

    // Checks 1 to 15, shared with the transposed-convolution and vision operators.
    Kesu_RESULT common_conv_family_constraints_check();
    // A channel-sliced output holds whole slices only: kept output channels
    // above one slice must fill a whole number of them, else the last ones
    // would not be written. 0 or KESU_HW_SPEC_VIOLATION with one line.
    Kesu_RESULT kept_channel_slices_check() const;
    Kesu_RESULT im2col(const u8 *actv, u8 *out);
    Kesu_RESULT directPP_process(const u8 *in, u8 *out);
    Kesu_RESULT pooling(const u8 *actv, u8 *out);
    int copy_a_kernel_chan_slice(u8 *dst, const u8 *in, u16 im_y, u16 im_chans, u16 kernel_x, u16 kernel_y,
                                 u16 dilation_x, u16 dilation_y, int row_stride, u16 startWidthIdx,
                                 u32 inRowStrideLen, u16 elem_size);
    int copy_a_kernel(u8 *dst, const u8 *in, u16 im_y, u16 im_chans, u16 kernel_x, u16 kernel_y, u16 dilation_x,
                      u16 dilation_y, int row_stride, u16 startWidthIdx, u32 widthStrideLen, u16 elem_size);
    static int pool_a_kernel(const u8 *in, u8 *out, u32 in_row_stride, u16 inByteWidth, u16 outByteWidth,
                             bool is_signed, u16 num_chans, u16 pool_wndx_size, u16 pool_wndy_size, u8 pool_type,
                             u16 avg_pool_scale);
    void update_conv_inline_output_dims(u16 *Xo_updated, u16 *Yo_updated) const;
    // Adds the force-padding channels once the input reader has placed them.
    void apply_Cin_force_slice_padding();
    void DEBUG_LOGS() const {}

    // Activation-memory footprints of the hardware (bytes).
    static u32 get_conv_actv_in_HW_TCM_size_actv_static(u16 in_x, u16 in_y, u16 in_channels, u16 in_bit_width,
                                                        u16 left_pad_x_val);
    static u32 get_conv_actv_in_HW_TCM_min_size_actv_streaming(u16 in_x, u16 in_y, u16 kernel_y, u16 dilation_y,
                                                               u16 in_channels, u16 in_bit_width,
                                                               u16 left_pad_x_val);
    static u32 get_conv_actv_out_HW_TCM_size(u16 out_x, u16 out_channels, u16 out_bit_width, u16 wgt_bit_width);
    static u32 get_conv_slice_stride_in(const void *pCfg, u16 im_x, u16 im_chans);

    // Channel-interleaved rows to channel slices and back (S = 4 channels for
    // 9- to 16-bit samples, else 8; at most one slice: plain row copies).
    static s8 conv_actv_channel_slice(u8 *dst, const u8 *src, u16 num_chans, u16 X, u16 Y, u8 bitwidth,
                                      u32 row_stride_src, u32 slice_stride, u32 row_stride_dst);
    static s8 conv_actv_channel_deslice(u8 *dst, const u8 *src, u16 num_chans, u16 X, u16 Y, u8 bitwidth,
                                        u32 row_stride_src, u32 slice_stride, u32 row_stride_dst);

    // Zero channels appended to the input in force-slice mode.
    static u16 get_ci_force_padding(bool force_slice_mode_on, u16 Ci, u8 actBitwidth, u8 operationType,
                                    u8 co_padding, bool is_DW_conv);
    // Output extent of one axis (halved when inline_pool_scale_rshft is set).
    static u16 get_conv_out_size(int input, int kernel, int stride, int padding, int dilation,
                                 u8 inline_pool_scale_rshft, u8 operationType, bool is_global_pool);
    // Slice stride of an output written channel-first: one slice of Xo pixels.
    static u32 channel_first_slice_stride_out(u8 outBitwidth, u16 Xo);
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
    u8 inline_pooling_mode = CONV_NO_INLINE_POOLING;
    u8 inline_pooling_type = CONV_INLINE_MAX_POOL;
    u8 is_global_pool_on = 0;
    u8 co_padding = 0;
    bool is_DW_conv = false;
    bool m_force_slice_mode_on = false;
    // The weight-channel code names no weight layout this node type has.
    bool m_wgt_chans_invalid = false;
    bool m_channel_first_out_en = false;
    u8 m_deconv_stride_y = 1, m_deconv_stride_x = 1;
    u8 actv_streaming_on = 0;
    u16 avg_pool_scale_inv = 0;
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
    // Depth-wise convolutions multiply each channel with its own kernel; false
    // computes them through kernels expanded to every channel instead (the
    // hardware's way, the same bits at Ci times the work).
    bool m_dw_direct_en = true;

private:
    // Depth-wise convolution of the im2col rows with the compact kernels.
    Kesu_RESULT dw_conv(const u8 *wgt, const u8 *matrix, void *out, u32 K);
    // Builds the padded image of the input (H' x W' pixels) in `padded`.
    void pad_image(const u8 *actv, u32 R, u8 *padded, u32 H, u32 W);
    // Text dump of the raw output: Co x Xo x Yo signed 32-bit values.
    void dump_conv_output(const void *outputPtr) const;
};

// Channels per slice of a width: 4 for 9- to 16-bit samples, else 8.
inline u32 kesu_chans_per_slice(u32 bits) { return (bits > 8 && bits <= 16) ? 4 : 8; }

// Samples per kernel row as stored in force-slice mode: a full input slice
// per kernel pixel, rounded up to the kernel-row granule Kxfac.
inline u64 kesu_force_slice_kernel_row(const Kesu_Conv_Op *c)
{
    const u64 k = u64(c->Kx) * c->Ky * kesu_chans_per_slice(c->actBitwidth);
    return c->Kxfac ? (k + c->Kxfac - 1) / c->Kxfac * c->Kxfac : k;
}
