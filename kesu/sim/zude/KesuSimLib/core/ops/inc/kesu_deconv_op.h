// The transposed-convolution operator: the input is expanded by inserting
// stride - 1 filler pixels and rows between its pixels and rows, padded, and
// convolved with stride 1 by the convolution operator's processing.
#pragma once

#include "kesu_conv_op.h"

class Kesu_Deconv_Op : public Kesu_Conv_Op {
public:
    explicit Kesu_Deconv_Op(const void *pCfg);

    // The convolution family's checks, then strides of at most 8.
    Kesu_RESULT constraints_check() override;
    void deconv_activation_rpt_pad(const u8 *inpActPtr, u8 *rpt_pad_actv, u16 im_y, u16 im_x, u16 rpt_pad_new_im_y,
                                   u16 rpt_pad_new_im_x, u16 im_chans, u8 actvBitWidth, u8 **outPtr,
                                   u16 deconv_pad_value) override;
    void deconv_activation_zero_insertion(u8 *inPtr, u8 *outPtr) override;
    void get_original_deconv_dim(u16 *x, u16 *y) override;

    u16 m_im_x = 0, m_im_y = 0;  // the input's own width and height
    u8 m_inputbytewidth = 0;     // bytes per local input sample
    // Local slice and row strides of the input as read (m_im_x pixels wide).
    u32 m_deconv_slice_stride_in_local = 0, m_deconv_row_stride_in_local = 0;
};
