// Kernel selection of the vision operator: one instantiation of the typed
// vision kernel per combination of input, weight and output signedness and
// output width (8-bit inputs and weights; 8- or 32-bit outputs).
#include "kesu_CVOp_Process_impl.h"

#include "kesu_ops_log.h"
#include "kesu_result.h"

namespace {

struct CV_Args {
    u32 Yi, Xi, Ci, Yo, Xo, Co;
    const void *in;
    const void *wgt;
    void *out;
    u32 row_stride_in, row_stride_out;
    CV_OP_TYPE_T op;
    const std::vector<u32> *centers;
    const std::vector<u8> *phases;
    u16 pad_bottom, pad_top, pad_left, pad_right;
    s16 pad_value;
    u16 Kx, Ky;
    u8 rpt;
};

template <typename P, typename I, typename O, typename W>
u32 run(const CV_Args &a)
{
    Kesu_CV_Op_Impl<P, I, O, W> k(a.Yi, a.Xi, a.Ci, a.Yo, a.Xo, a.Co, a.pad_bottom, a.pad_top, a.pad_left,
                                  a.pad_right, a.pad_value, a.Kx, a.Ky, a.rpt);
    return k.Process(a.in, a.wgt, a.out, a.row_stride_in, a.row_stride_out, a.op, *a.centers, *a.phases);
}

// Selector bytes: weight width, weight sign, output width, output sign, input width, input sign.
constexpr u64 sel(u64 in_signed, u64 wgt_signed, u64 out_bits, u64 out_signed)
{
    return 8 | wgt_signed << 8 | out_bits << 16 | out_signed << 24 | u64(8) << 32 | in_signed << 40;
}

}  // namespace

u32 Kesu_CV_Op_Process_Impl(u64 bw_type_selector, u32 Yi, u32 Xi, u32 Ci, u32 Yo, u32 Xo, u32 Co,
                            const void *inputPtr, const void *wgtPtr, void *outputPtr, u32 row_stride_in_local,
                            u32 row_stride_out_local, CV_OP_TYPE_T op_param, const std::vector<u32> &kernel_centers,
                            const std::vector<u8> &kernel_phases, u16 pad_bottom, u16 pad_top, u16 pad_left,
                            u16 pad_right, s16 pad_value, u16 Kx, u16 Ky, u8 rpt_pad_on)
{
    const CV_Args a{Yi, Xi, Ci, Yo, Xo, Co, inputPtr, wgtPtr, outputPtr, row_stride_in_local, row_stride_out_local,
                    op_param, &kernel_centers, &kernel_phases, pad_bottom, pad_top, pad_left, pad_right, pad_value,
                    Kx, Ky, rpt_pad_on};
    switch (bw_type_selector) {
    // s8 input, u8 weights
    case sel(1, 0, 8, 0): case sel(1, 0, 8, 1): return run<s32, s8, u8, u8>(a);
    case sel(1, 0, 32, 0): case sel(1, 0, 32, 1): return run<u32, s8, s32, u8>(a);
    // s8 input, s8 weights
    case sel(1, 1, 8, 0): return run<s32, s8, u8, s8>(a);
    case sel(1, 1, 8, 1): return run<s32, s8, s8, s8>(a);
    case sel(1, 1, 32, 0): case sel(1, 1, 32, 1): return run<s32, s8, s32, s8>(a);
    // u8 input, u8 weights
    case sel(0, 0, 8, 0): return run<u32, u8, u8, u8>(a);
    case sel(0, 0, 8, 1): return run<u32, u8, s8, u8>(a);
    case sel(0, 0, 32, 0): case sel(0, 0, 32, 1): return run<u32, u8, s32, u8>(a);
    // u8 input, s8 weights
    case sel(0, 1, 8, 0): return run<u32, u8, u8, s8>(a);
    case sel(0, 1, 8, 1): return run<u32, u8, s8, s8>(a);
    case sel(0, 1, 32, 0): case sel(0, 1, 32, 1): return run<u32, u8, s32, s8>(a);
    default:
        KESU_OP_ERROR("Kesu_CV_Op_Process_Impl", "Invalid bitwidth combination \n");
        return KESU_FAIL;
    }
}
