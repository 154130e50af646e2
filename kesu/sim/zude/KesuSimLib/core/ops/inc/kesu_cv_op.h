// The vision operator: flip (type 15), scaling (16) and rotation (17) nodes.
//
// The convolution operator's constructor decodes the node's geometry; this
// class adds the sub-operation chosen from the node's 2-bit vision mode, the
// polyphase kernel tables and output size of scaling, the output front skip
// of flips and the operator's limits. `Process` runs one typed vision kernel
// chosen by the operand widths and signedness.
//
// Flip nodes mirror rows left to right or copy them; rotation nodes transpose
// the image; the row order is reversed by the tensor interface when a node's
// row-reverse flags ask for it. Scaling filters one axis with 16 kernels of
// up to four taps and leaves 32-bit results for post-processing.
#pragma once

#include <memory>
#include <vector>

#include "kesu_conv_op.h"

enum CV_OP_TYPE_T : u8 {
    NO_OP = 0,
    LR_FLIP = 1,
    TB_FLIP = 2,
    LR_TB_FLIP = 3,
    ROT_TRANSPOSE = 4,
    ROT_CW_90 = 5,
    ROT_CCW_90 = 6,
    SCALE_HORIZONTAL = 7,
    SCALE_VERTICAL = 8,
    INVALID_OP = 9,
};

class Kesu_CV_Op : public Kesu_Conv_Op {
public:
    explicit Kesu_CV_Op(const void *pCfg);

    // The convolution family's checks, then the vision limits: 0, 5 or 6.
    Kesu_RESULT constraints_check() override;
    // Runs the node's kernel: 0, or KESU_FAIL for a width combination no
    // kernel serves. Scaling leaves 32-bit results, decimated by the strides
    // and rounded by 8 bits when asked.
    Kesu_RESULT Process(void *inputPtr, void *wgtPtr, void *outputPtr) override;

    // Output extent after strides (rounding up, at least 1) and inline-pooling shifts.
    static void update_CV_scale_out_dims(u16 *X_o, u16 *Y_o, u8 strd_x, u8 strd_y, u8 pool_rshft_x,
                                         u8 pool_rshft_y);
    void update_out_local_bitwidth(u8 bitwidth);
    // Bytes that bring a flipped single-channel row's start to a 16-byte boundary.
    u8 compute_front_skip_out();
    void prepare_scaling_op(const void *pHwCfg);

    u8 m_CV_user_mode = 0;
    CV_OP_TYPE_T m_cv_op_param = NO_OP;
    // Scaling: per output line, the first input line under the kernel
    // (padded coordinates) and the kernel (phase) 0..15.
    std::vector<u32> m_kernel_centers;
    std::vector<u8> m_kernel_phase;
    // Scaling: step between output lines in input lines, 16 fraction bits.
    u32 m_scale_ratio = 0;
};

// Runs the vision kernel chosen by `bw_type_selector` (bits 0-7 weight width,
// 8-15 weight signedness, 16-23 output width, 24-31 output signedness, 32-39
// input width, 40-47 input signedness): 0, or KESU_FAIL (output untouched)
// when no kernel serves the combination.
u32 Kesu_CV_Op_Process_Impl(u64 bw_type_selector, u32 Yi, u32 Xi, u32 Ci, u32 Yo, u32 Xo, u32 Co,
                            const void *inputPtr, const void *wgtPtr, void *outputPtr, u32 row_stride_in_local,
                            u32 row_stride_out_local, CV_OP_TYPE_T op_param, const std::vector<u32> &kernel_centers,
                            const std::vector<u8> &kernel_phases, u16 pad_bottom, u16 pad_top, u16 pad_left,
                            u16 pad_right, s16 pad_value, u16 Kx, u16 Ky, u8 rpt_pad_on);

// The operator of a convolution-family node (types 4, 5, 6, 10, 12, 14 to
// 17): transposed convolution, vision or plain convolution.
std::unique_ptr<Kesu_Conv_Op> kesu_make_conv_family_op(const void *pCfg);
