// Templates of the element-wise kernels (add and subtract, multiply, minimum
// and maximum); kesu_ElemWiseOp.cpp expands them under their entry-point
// names. One shared row walker visits the rows and forms the second operand;
// each family supplies its per-element operation.
#pragma once

#include <cstdio>
#include <type_traits>

#include "kesu_kernel_common.h"

namespace kesu_kernels {

enum class ew_operand { scalar, per_row, repeated_row, full_rows };

inline ew_operand ew_operand_form(bool const_val_enable, bool broadcast_en, bool rpt_row)
{
    if (const_val_enable) return ew_operand::scalar;
    if (broadcast_en) return rpt_row ? ew_operand::repeated_row : ew_operand::per_row;
    return ew_operand::full_rows;
}

// Saturation of a non-post-processed result to the output type, extended to
// the 32-bit output word (u32 keeps its bit pattern).
template <typename O>
inline int32 ew_saturate_to(int64 v)
{
    if constexpr (std::is_same_v<O, s8>) return npu_s8_saturate_s64(v);
    else if constexpr (std::is_same_v<O, u8>) return npu_u8_saturate_s64(v);
    else if constexpr (std::is_same_v<O, s16>) return npu_s16_saturate_s64(v);
    else if constexpr (std::is_same_v<O, u16>) return npu_u16_saturate_s64(v);
    else if constexpr (std::is_same_v<O, s32>) return npu_s32_saturate_s64(v);
    else {
        static_assert(std::is_same_v<O, u32>);
        return static_cast<int32>(npu_u32_saturate_s64(v));
    }
}

// Walks the N rows of a call: input and output rows circularly from their
// start rows, the operand by the processing count. `op(x, w)` gets the widened
// input element and the widened (and, where `negate`, negated) operand and
// returns the output word. `negate` applies to the per-row and repeated-row
// forms; the scalar arrives already formed in `scalar`.
template <typename I, typename W, typename Op>
inline void ew_walk_rows(const I *pIn, const W *pWgt, int64 scalar, int32 *pOut, int32 N, int32 K,
                         uint32 in1_row_stride, uint32 in2_row_stride, uint16 in_row_start, uint16 out_row_start,
                         ew_operand form, bool negate, Op op)
{
    if (N <= 0 || K <= 0) return;
    const uint32 n = static_cast<uint32>(N);
    const size_t k_count = static_cast<size_t>(K);
    uint32 in_row_idx = in_row_start;
    uint32 out_row_idx = out_row_start;
    const int64 sign = negate ? -1 : 1;
    for (uint32 r = 0; r < n; ++r) {
        const I *x = byte_offset(pIn, int64(in_row_idx) * in1_row_stride);
        int32 *out = pOut + static_cast<size_t>(out_row_idx) * k_count;
        switch (form) {
        case ew_operand::scalar:
            for (size_t i = 0; i < k_count; ++i) out[i] = op(widen(load_unaligned<I>(x + i)), scalar);
            break;
        case ew_operand::per_row: {
            const int64 w = sign * widen(load_unaligned<W>(pWgt + r));
            for (size_t i = 0; i < k_count; ++i) out[i] = op(widen(load_unaligned<I>(x + i)), w);
            break;
        }
        case ew_operand::repeated_row:
            for (size_t i = 0; i < k_count; ++i)
                out[i] = op(widen(load_unaligned<I>(x + i)), sign * widen(load_unaligned<W>(pWgt + i)));
            break;
        case ew_operand::full_rows: {
            const W *w = byte_offset(pWgt, int64(r) * in2_row_stride);
            for (size_t i = 0; i < k_count; ++i)
                out[i] = op(widen(load_unaligned<I>(x + i)), widen(load_unaligned<W>(w + i)));
            break;
        }
        }
        in_row_idx = (in_row_idx + 1) % n;
        out_row_idx = (out_row_idx + 1) % n;
    }
}

// ---------------------------------------------------------------------------
// Add and subtract
// ---------------------------------------------------------------------------

template <typename I, typename W, typename O>
void audio_nn_add_sub_impl(const I *pIn, const W *pWgt, W wgt, int32 *pOut, int32 N, int32 K, uint32 in1_row_stride,
                           uint32 in2_row_stride, uint16 in_row_start, uint16 out_row_start, bool const_val_enable,
                           bool invert_const_sign, bool is_pp_enabled, bool is_op_add, bool broadcast_en,
                           bool rpt_row)
{
    const ew_operand form = ew_operand_form(const_val_enable, broadcast_en, rpt_row);
    const int64 scalar = invert_const_sign ? -widen(wgt) : widen(wgt);
    const bool negate = invert_const_sign && form != ew_operand::full_rows;
    auto run = [&](auto op) {
        ew_walk_rows(pIn, pWgt, scalar, pOut, N, K, in1_row_stride, in2_row_stride, in_row_start, out_row_start, form,
                     negate, op);
    };
    // Operands of at most 33 significant bits: the 64-bit sum never wraps.
    if (is_pp_enabled) {
        if (is_op_add) run([](int64 x, int64 w) { return npu_s32_saturate_s64(w + x); });
        else run([](int64 x, int64 w) { return npu_s32_saturate_s64(w - x); });
    } else {
        if (is_op_add) run([](int64 x, int64 w) { return ew_saturate_to<O>(w + x); });
        else run([](int64 x, int64 w) { return ew_saturate_to<O>(w - x); });
    }
}

// ---------------------------------------------------------------------------
// Multiply
// ---------------------------------------------------------------------------

// Scalar operand of the multiply kernels: negated as an integer and converted
// back to the weight type (so the negation wraps within the type), then widened.
template <typename W>
inline int64 mpy_scalar(W wgt, bool invert_const_sign)
{
    if (!invert_const_sign) return widen(wgt);
    return widen(static_cast<W>(-widen(wgt)));
}

// Output word of interleave mode: the operand above the input element's bits,
// converted to the output type and extended by its signedness.
template <typename I, typename O>
inline int32 mpy_interleave(int64 x, int64 w)
{
    constexpr unsigned shift_val = 8 * sizeof(I);
    constexpr uint64 mask = (uint64(1) << shift_val) - 1;
    const uint64 packed = (static_cast<uint64>(w) << shift_val) | (static_cast<uint64>(x) & mask);
    return static_cast<int32>(static_cast<O>(packed));
}

template <typename I, typename W, typename O>
void audio_nn_mpy_impl(const I *pIn, const W *pWgt, W wgt, int32 *pOut, int32 N, int32 K, uint32 in1_row_stride,
                       uint32 in2_row_stride, uint16 in_row_start, uint16 out_row_start, bool const_val_enable,
                       int32 shift, bool is_pp_enabled, bool invert_const_sign, bool interleave_en,
                       bool is_gemm_diag_op, bool broadcast_en, bool rpt_row)
{
    const int64 scalar = mpy_scalar(wgt, invert_const_sign);
    if (interleave_en) {
        if constexpr (sizeof(I) != sizeof(W)) {
            printf("ERROR Interling model is not supported in bw(%ld) and out bw (%ld)", static_cast<long>(sizeof(I)),
                   static_cast<long>(sizeof(W)));
        } else {
            const ew_operand form = const_val_enable ? ew_operand::scalar : ew_operand::full_rows;
            ew_walk_rows(pIn, pWgt, scalar, pOut, N, K, in1_row_stride, in2_row_stride, in_row_start, out_row_start,
                         form, false, [](int64 x, int64 w) { return mpy_interleave<I, O>(x, w); });
        }
        return;
    }

    ew_operand form = ew_operand_form(const_val_enable, broadcast_en, rpt_row);
    if (form == ew_operand::full_rows && is_gemm_diag_op) form = ew_operand::repeated_row;
    const bool negate = invert_const_sign && broadcast_en && !const_val_enable;
    auto run = [&](auto op) {
        ew_walk_rows(pIn, pWgt, scalar, pOut, N, K, in1_row_stride, in2_row_stride, in_row_start, out_row_start, form,
                     negate, op);
    };
    // Products of at most 48 significant bits never wrap; the rounding right
    // shift adds 2^(shift-1) and shifts arithmetically (ties towards +inf).
    if (shift == 0) {
        if (is_pp_enabled) run([](int64 x, int64 w) { return npu_s32_saturate_s64(x * w); });
        else run([](int64 x, int64 w) { return ew_saturate_to<O>(x * w); });
        return;
    }
    const int64 round_factor = rounding_constant(shift);
    auto rounded = [round_factor, shift](int64 x, int64 w) {
        return shift_right(static_cast<int64>(add_mod64(static_cast<uint64>(x * w), round_factor)), shift);
    };
    if (is_pp_enabled) run([rounded](int64 x, int64 w) { return npu_s32_saturate_s64(rounded(x, w)); });
    else run([rounded](int64 x, int64 w) { return ew_saturate_to<O>(rounded(x, w)); });
}

// ---------------------------------------------------------------------------
// Minimum and maximum
// ---------------------------------------------------------------------------

template <typename T>
void audio_nn_min_max_impl(const T *pIn, const T *pWgt, T wgt, int32 *pOut, int32 N, int32 K, uint32 in1_row_stride,
                           uint32 in2_row_stride, uint16 in_row_start, uint16 out_row_start, bool const_val_enable,
                           bool is_pp_enabled, bool is_op_min, bool broadcast_en, bool rpt_row,
                           bool invert_const_sign)
{
    const ew_operand form = ew_operand_form(const_val_enable, broadcast_en, rpt_row);
    const int64 scalar = invert_const_sign ? -widen(wgt) : widen(wgt);
    auto run = [&](auto op) {
        ew_walk_rows(pIn, pWgt, scalar, pOut, N, K, in1_row_stride, in2_row_stride, in_row_start, out_row_start, form,
                     false, op);
    };
    auto low32 = [](int64 v) { return static_cast<int32>(static_cast<uint32>(static_cast<uint64>(v))); };
    if (is_op_min) {
        if (is_pp_enabled) run([](int64 x, int64 w) { return npu_s32_saturate_s64(x < w ? x : w); });
        else run([low32](int64 x, int64 w) { return low32(x < w ? x : w); });
    } else {
        if (is_pp_enabled) run([](int64 x, int64 w) { return npu_s32_saturate_s64(x > w ? x : w); });
        else run([low32](int64 x, int64 w) { return low32(x > w ? x : w); });
    }
}

}  // namespace kesu_kernels
