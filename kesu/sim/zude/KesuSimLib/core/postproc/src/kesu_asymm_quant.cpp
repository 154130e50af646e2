// Post-processing: asymmetric-weight correction. With a weight zero point z the
// stored weight is w - z, so a product over stored weights lacks z x sum(input).
// The matrix kernels leave such products unshifted in 64-bit accumulators;
// this stage adds the missing term with the hardware's accumulator widths,
// applies the deferred output shift and leaves 32-bit accumulators.
#include <cstring>
#include <vector>

#include "kesu_postproc.h"
#include "kesu_ops_log.h"
#include "npu_basic_op.h"

namespace {

// Activation bytes: ceil(width / 8) for 8 bits and more, else 1.
u32 act_bytes(u8 bits) { return bits >= 8 ? (bits + 7u) / 8u : 1u; }

// The zero point of output e: the low half of scale word e in mode 3, else the
// node's weight zero point.
s16 zero_point(const u8 *zero_buf, u64 e, u8 bn_mode, s16 weight_zero)
{
    if (bn_mode != 3 || zero_buf == nullptr) return weight_zero;
    s32 w;
    std::memcpy(&w, zero_buf + 4 * e, 4);
    return npu_s16_extract_s32_l(w);
}

// z x sum limited to the correction term's width: 32 bits for weights of 4 bits
// or less, else the signed 40-bit range of the 48-bit accumulator.
s64 correction_term(s64 sum, s16 z, u8 wgt_bits)
{
    const s64 term = s64(u64(sum) * u64(s64(z)));
    return wgt_bits < 5 ? s64(npu_s32_saturate_s64(term)) : npu_handle_48bit_signed_acc_overflow(term);
}

s32 corrected(s64 acc, s64 term, u8 rshift)
{
    return npu_s32_saturate_s64(npu_handle_41bit_acc_overflow(npu_s64_add_s64_s64(acc, term)) >> rshift);
}

}  // namespace

Kesu_RESULT Kesu_POSTPROC::asymm_quant(void *dst, const void *src, const u8 *zero_buf)
{
    const u64 count = u64(dim_n) * dim_m_c;
    std::vector<s64> acc(count);
    std::memcpy(acc.data(), dst, count * 8);
    auto *out = static_cast<s32 *>(dst);
    const u8 *act = static_cast<const u8 *>(src);

    const u32 b = act_bytes(act_bit_width);
    const bool drop = act_msb_drop_en || act_lsb_drop_en;
    const u64 in_row = drop ? u64(b) * (u64(K) + K_DW_Conv_zero_padding) * 2
                            : u64(b) * (K > k_skip ? K - k_skip : 0) + u64(b) * K_DW_Conv_zero_padding;
    const u64 per_row = operationType == ROW_WISE_DOT_PRODUCT ? 1 : dim_m_c;
    const u32 out_start = gemm_out_trans_en ? 0 : curr_row_idx_out;
    const u32 n_act = K > k_skip ? K - k_skip : 0;
    const u64 group_outs = per_row / m_num_groups;

    for (u64 g = 0; g < m_num_groups; ++g) {
        const u8 *group_act = act + u64(dim_input_n) * in_row * g;
        for (u64 j = 0; j < dim_input_n; ++j) {
            const u64 in_r = (curr_row_idx_in + j) % dim_input_n;
            const u64 out_r = (out_start + j) % dim_input_n;
            const u8 *row = group_act + in_r * in_row;
            s64 sum = 0;
            for (u32 k = 0; k < n_act; ++k) {
                s64 v = 0;
                if (b == 1) {
                    v = inputType ? s64(s8(row[k])) : s64(row[k]);
                } else if (b == 2) {
                    if (act_msb_drop_en || act_lsb_drop_en) {
                        u32 w;
                        std::memcpy(&w, row + 4 * u64(k), 4);
                        if (act_msb_drop_en) v = inputType ? s64(s16(w)) : s64(u16(w));
                        else v = inputType ? s64(s32(w) >> 16) : s64(w >> 16);
                    } else {
                        u16 h;
                        std::memcpy(&h, row + 2 * u64(k), 2);
                        v = inputType ? s64(s16(h)) : s64(h);
                    }
                } else {
                    if (inputType) KESU_OP_ERROR("asymm_quant", "unexpected activation bitWidth in Bytes= %u\n", b);
                    else KESU_OP_ERROR("asymm_quant", "Unexpected activation bitWidth in Bytes= %u\n", b);
                    return KESU_UNSUPPORTED_PARAMETER;
                }
                sum = npu_handle_33bit_acc_overflow(sum + v);
            }
            for (u64 e = g * group_outs; e < (g + 1) * group_outs; ++e) {
                const u64 zi = operationType == ROW_WISE_DOT_PRODUCT ? j : e;
                const s64 term = correction_term(sum, zero_point(zero_buf, zi, bn_mode, weight_zero), wgt_bit_width);
                const u64 idx = out_r * per_row + e;
                if (idx >= count) continue;
                out[idx] = corrected(acc[idx], term, finalRshift);
            }
        }
    }
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_POSTPROC::asymm_quant_dw(void *dst, const void *src, const u8 *zero_buf)
{
    const u32 b = act_bytes(act_bit_width);
    const u32 channels = dim_m_c;
    const u32 slice_bytes = (b == 1 || b == 2) ? 8 : b * 8;
    u32 slices = 1, per_slice = channels;
    if (u64(b) * channels > slice_bytes) {
        slices = b * channels / slice_bytes;
        per_slice = channels / slices;
    }
    const u8 *act = static_cast<const u8 *>(src);
    u8 *buf = static_cast<u8 *>(dst);
    std::vector<s64> sums(channels);
    u64 a = 0;   // next activation
    u64 at = 0;  // next accumulator
    for (u64 px = 0; px < dim_input_n; ++px) {
        std::fill(sums.begin(), sums.end(), 0);
        for (u32 s = 0; s < slices; ++s) {
            for (u64 k = 0; k < K; ++k) {
                for (u32 c = 0; c < per_slice; ++c, ++a) {
                    s64 v = 0;
                    if (b == 1) {
                        v = inputType ? s64(s8(act[a])) : s64(act[a]);
                    } else if (b == 2) {
                        u16 h;
                        std::memcpy(&h, act + 2 * a, 2);
                        v = inputType ? s64(s16(h)) : s64(h);
                    } else {
                        KESU_OP_ERROR("asymm_quant_dw", "Unexpected activation bitWidth in Bytes= %u\n", b);
                        return KESU_UNSUPPORTED_PARAMETER;
                    }
                    sums[u64(s) * per_slice + c] += v;
                }
            }
        }
        a += u64(channels) * K_DW_Conv_zero_padding;
        for (u32 c = 0; c < channels; ++c, ++at) {
            const s64 term = correction_term(sums[c], zero_point(zero_buf, c, bn_mode, weight_zero), wgt_bit_width);
            s64 acc;
            std::memcpy(&acc, buf + 8 * at, 8);
            const s32 r = corrected(acc, term, finalRshift);
            std::memcpy(buf + 4 * at, &r, 4);
        }
    }
    return KESU_SUCCESS;
}
