// Depth-wise convolution kernels: one template expanded per type triple.
#include "kesu_dw_conv.h"

#include <vector>

#include "AudioNNGemm_impl.h"

namespace {

using namespace kesu_kernels;

// Computes N output rows of C channels, each channel being the sum over taps of its own weight
// times its own input. Strides wgt_row and in_row count elements, not bytes, because they are
// added to typed pointers. Input channels are stored in groups of q, and each group holds taps
// blocks of q elements.
template <typename O, typename W, typename I>
void npu_dw_conv_impl(uint32_t C, uint32_t N, uint32_t taps, uint32_t q, uint32_t wgt_row, uint32_t in_row,
                      const void *pWgt, const void *pIn, void *pOut, uint8_t outputRndSatCtrl, uint8_t rShift,
                      uint8_t asymmetric_wgt_en)
{
    // A zero q has to leave here, since the group loop below tests s * q < C and would never end.
    if (N == 0 || C == 0 || q == 0) return;
    gemm_acc_params p{};
    // Rounding needs both bit 0 of outputRndSatCtrl and a non-zero shift, so rounding_constant is
    // never asked for a shift of 0.
    p.round = (outputRndSatCtrl & 1u) && rShift != 0;
    p.offset = p.round ? rounding_constant(rShift) : 0;
    p.narrow_odd = false;
    p.shift = rShift != 0 && asymmetric_wgt_en == 0;
    p.rShift = rShift;

    // Weights tap-major, so that one tap of all channels is contiguous.
    const W *w = static_cast<const W *>(pWgt);
    // Weights are widened once here and reused for all N rows. With C = 5, tap 1 of channel 2
    // lands in wt[7].
    std::vector<int64> wt(size_t(taps) * C);
    for (uint32_t c = 0; c < C; c++)
        for (uint32_t t = 0; t < taps; t++) wt[size_t(t) * C + c] = widen(w[size_t(c) * wgt_row + t]);

    const I *in = static_cast<const I *>(pIn);
    O *out = static_cast<O *>(pOut);
    std::vector<uint64> acc(C);
    for (uint32_t n = 0; n < N; n++) {
        const I *row = in + size_t(n) * in_row;
        // The accumulators are shared by all rows, so each row must start from zero.
        std::fill(acc.begin(), acc.end(), uint64(0));
        for (uint32_t s = 0; s * q < C; s++) {
            // The last group may be partial. With C = 5, q = 4 and taps = 3, group 1 has c0 = 4
            // and chans = 1, and starts at element 12. It still steps by q, reading elements 12,
            // 16 and 20.
            const uint32_t c0 = s * q, chans = C - c0 < q ? C - c0 : q;
            const I *x = row + size_t(s) * taps * q;
            for (uint32_t t = 0; t < taps; t++, x += q) {
                const int64 *wk = wt.data() + size_t(t) * C + c0;
                // Summing as uint64 makes any overflow wrap modulo 2^64 instead of being
                // undefined, as it would be for a signed sum.
                for (uint32_t i = 0; i < chans; i++) acc[c0 + i] += static_cast<uint64>(wk[i] * widen(x[i]));
            }
        }
        O *o = out + size_t(n) * C;
        for (uint32_t c = 0; c < C; c++) o[c] = gemm_convert<O>(gemm_finish(p, gemm_accumulate(p, taps, c, acc[c])));
    }
}

// Order is output, weight, input: two output types times four weight and four input types, 32
// triples in all.
#define KESU_DW_TRIPLES_(X)                                                                                    \
    X(s32, s8, s8) X(s32, s8, u8) X(s32, s8, s16) X(s32, s8, u16) X(s32, u8, s8) X(s32, u8, u8)                \
    X(s32, u8, s16) X(s32, u8, u16) X(s32, s16, s8) X(s32, s16, u8) X(s32, s16, s16) X(s32, s16, u16)          \
    X(s32, u16, s8) X(s32, u16, u8) X(s32, u16, s16) X(s32, u16, u16) X(s64, s8, s8) X(s64, s8, u8)            \
    X(s64, s8, s16) X(s64, s8, u16) X(s64, u8, s8) X(s64, u8, u8) X(s64, u8, s16) X(s64, u8, u16)              \
    X(s64, s16, s8) X(s64, s16, u8) X(s64, s16, s16) X(s64, s16, u16) X(s64, u16, s8) X(s64, u16, u8)          \
    X(s64, u16, s16) X(s64, u16, u16)

struct dw_table {
    npu_dw_conv_kernel_t k[KESU_ELEM_TRIPLE_COUNT];
};

// Value-initialisation leaves a null pointer in every slot that the triple list does not fill.
constexpr dw_table make_dw_table()
{
    dw_table t{};
#define KESU_DW_ENTRY_(O, W, I) \
    t.k[kesu_elem_triple_index(kesu_elem_type_v<O>, kesu_elem_type_v<W>, kesu_elem_type_v<I>)] = &npu_dw_conv_impl<O, W, I>;
    KESU_DW_TRIPLES_(KESU_DW_ENTRY_)
#undef KESU_DW_ENTRY_
    return t;
}

constexpr dw_table kDwTable = make_dw_table();

}  // namespace

npu_dw_conv_kernel_t npu_dw_conv_kernel_lookup(kesu_elem_type out, kesu_elem_type wgt, kesu_elem_type in)
{
    // The range check must come before the index is formed. A triple that is in range but not
    // listed still yields null, from its empty slot.
    if (out >= KESU_ELEM_TYPE_COUNT || wgt >= KESU_ELEM_TYPE_COUNT || in >= KESU_ELEM_TYPE_COUNT) return nullptr;
    return kDwTable.k[kesu_elem_triple_index(out, wgt, in)];
}
