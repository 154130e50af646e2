// Kernel choice of the operator base: one typed GEMM kernel per node.
#include "kesu_gemm.h"
#include "kesu_operator.h"

namespace {

// The circular start row the kernels can address: reduced modulo the row count
// (a start of `rows` or more would put the first row outside the buffer).
u16 circular_start(u16 start, u32 rows) { return rows == 0 ? 0 : static_cast<u16>(start % rows); }

}  // namespace

Kesu_RESULT Kesu_Operator::matrix_mult(void *wgtPtr, void *inputPtr, void *outputPtr, u32 wgtRows, u32 inRows,
                                       u32 cols)
{
    // 64-bit accumulators when the asymmetric-weight correction needs row sums.
    const bool acc64 = asymmetric_wgt_en && (weight_zero_point != 0 || BN_Scaling_mode == 3);
    const kesu_elem_type out = acc64 ? KESU_ELEM_S64 : KESU_ELEM_S32;

    kesu_elem_type wgt;
    if (wgtBitwidthLocal <= 8) wgt = weightType ? KESU_ELEM_S8 : KESU_ELEM_U8;
    else if (wgtBitwidthLocal == 16) wgt = weightType ? KESU_ELEM_S16 : KESU_ELEM_U16;
    else return KESU_SUCCESS;

    // Input form: plain kernel input type, or the msb/lsb form with its drops.
    bool msb_lsb = false;
    u8 dropMsb = 0, dropLsb = 0;
    kesu_elem_type in;
    switch (actBitwidthLocal) {
    case 8: in = inputType ? KESU_ELEM_S8 : KESU_ELEM_U8; break;
    case 16:
        if (!inputType) {
            if (is_act_msb_drop_en) {
                msb_lsb = true, dropMsb = 1, in = KESU_ELEM_U32;
            } else if (is_act_lsb_drop_en) {
                msb_lsb = true, dropLsb = 1, in = KESU_ELEM_U32;
            } else {
                in = KESU_ELEM_U16;
            }
        } else if (is_act_lsb_drop_en) {
            msb_lsb = true, dropLsb = 1, in = KESU_ELEM_S32;
        } else {
            in = KESU_ELEM_S16;
        }
        break;
    case 32:
        if (acc64 || wgtBitwidthLocal != 8) return KESU_SUCCESS;
        in = inputType ? KESU_ELEM_S32 : KESU_ELEM_U32;
        break;
    default: return KESU_SUCCESS;
    }

    const u8 rndSat = MAC_out_R_shift_On ? 3 : 2;
    const u8 rShift = MAC_out_R_shift_On ? (wgtBitwidth < 5 ? 0 : 8) : 0;
    const u8 offsetToNxt = wgtBitwidth < 5 ? 16 : 4;
    const u16 in0 = circular_start(in_row_start, inRows);
    const u16 out0 = circular_start(out_row_start, inRows);
    const u8 asym = acc64 ? 1 : 0;

    if (msb_lsb) {
        const npu_gemm_msb_lsb_kernel_t k = npu_gemm_msb_lsb_kernel_lookup(out, wgt, in);
        if (k != nullptr) {
            k(wgtRows, inRows, cols, wgtPtr, inputPtr, outputPtr, rndSat, rShift, offsetToNxt, true, in0, out0,
              dropMsb, dropLsb, asym);
        }
    } else {
        const npu_gemm_kernel_t k = npu_gemm_kernel_lookup(out, wgt, in);
        if (k != nullptr) {
            k(wgtRows, inRows, cols, wgtPtr, inputPtr, outputPtr, rndSat, rShift, offsetToNxt, true, in0, out0, asym);
        }
    }
    return KESU_SUCCESS;
}
