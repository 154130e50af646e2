// Post-processing: the saved-parameter reductions. A node leaves row and
// overall maxima, minima or sums, means, integer square roots and reciprocals
// in its two saved-parameter registers and in the core's 64-entry FIFO.
#include <cstring>

#include "kesu_postproc.h"
#include "npu_basic_op.h"

namespace {

// This sizes the FIFO and every per-row array below. Rows from index 64 on still count in the
// overall maximum, minimum or sum but get no entry of their own.
constexpr u32 kRowEntries = 64;

// One value of the output as the reductions read it.
struct Reader {
    const u8 *base;
    u32 bytes;
    bool is_signed;
    // n counts samples, not bytes: with bytes = 2, at(3) reads bytes 6 and 7. Any width other than
    // 1 or 2 is read as 4 bytes, and memcpy keeps unaligned bases legal.
    s64 at(u64 n) const
    {
        switch (bytes) {
        case 1: return is_signed ? s64(s8(base[n])) : s64(base[n]);
        case 2: {
            u16 v;
            std::memcpy(&v, base + 2 * n, 2);
            return is_signed ? s64(s16(v)) : s64(v);
        }
        default: {
            u32 v;
            std::memcpy(&v, base + 4 * n, 4);
            return is_signed ? s64(s32(v)) : s64(v);
        }
        }
    }
};

// The registers' 38-bit value: the low word from register 0, bits 32 to 37
// from register 1, sign-extended from bit 37.
s64 reg38(const u32 *reg)
{
    return npu_handle_38bit_acc_overflow(s64((u64(reg[1] & 0x3Fu) << 32) | reg[0]));
}

// The inverse of reg38 for values that fit 38 bits: -1 is stored as 0xFFFFFFFF and 0x3F. Higher
// bits are dropped.
void set_regs_from(u32 *reg, s64 v)
{
    reg[0] = u32(u64(v));
    reg[1] = u32((u64(v) >> 32) & 0x3Fu);
}

s32 mean_of(s64 v, u16 scale, bool shift_sel)
{
    s32 m = 0;
    per_row_mean(&v, &m, 32, true, shift_sel ? 23 : 18, scale, 1);
    return m;
}

}  // namespace

// Returns the root rounded down, settling one result bit per step. For x = 10, p starts at 4: x
// becomes 6 and root 4; then p = 1 gives 6 >= 5, so root = 2 + 1 = 3. For x = 0, p shifts down to
// 0 and the loop is skipped.
u32 Kesu_POSTPROC::sqrt_digit_by_digit(u32 x)
{
    u32 root = 0;
    u32 p = 1u << 30;
    while (p > x) p >>= 2;
    for (; p != 0; p >>= 2) {
        if (x >= root + p) {
            x -= root + p;
            root = (root >> 1) + p;
        } else {
            root >>= 1;
        }
    }
    return root;
}

Kesu_RESULT Kesu_POSTPROC::saved_buf_process(Kesu_Operator *op, const void *out, u32 *saved_param_reg, u16 *fifo)
{
    u32 local_reg[2] = {0, 0};
    u16 local_fifo[kRowEntries] = {};
    // Either pointer may be null. The later steps use the registers as working storage, so local
    // ones stand in.
    u32 *reg = saved_param_reg != nullptr ? saved_param_reg : local_reg;
    u16 *q = fifo != nullptr ? fifo : local_fifo;

    const u32 flags = op->miscCtrlFlags;
    const bool en_max_sum = flags & KESU_CTRL_ENABLE_OUT_MAX_OR_SUM;
    const bool en_min = flags & KESU_CTRL_ENABLE_OUT_MIN;
    const bool sel_max = flags & KESU_CTRL_OUTPUT_MAX_SUM_SEL;
    const bool div_en = flags & KESU_CTRL_PARAM_DIV_EN;

    // A row-mode node without output rows has no row to hand out.
    if (is_row_mode && dim_n == 0) {
        reg[0] = reg[1] = 0;
        return KESU_SUCCESS;
    }

    s64 per_row_sum[kRowEntries] = {};
    u32 meanPtr[kRowEntries] = {};
    u32 rootPtr[kRowEntries] = {};
    const u32 rows = is_row_mode ? (dim_n < kRowEntries ? dim_n : kRowEntries) : 1;
    // The early return above keeps rows at 1 or more here; with 0 rows this would wrap and index
    // far outside the arrays.
    const u32 last = rows - 1;
    const u32 pad = co_m_padding != 0 ? u8(dim_m_c - dim_m_c_no_co_pad) : 0;
    const u32 cols = dim_m_c > pad ? dim_m_c - pad : 0;

    // Maxima, minima or sums.
    if (en_max_sum) {
        // Direct output is read as signed 32-bit samples whatever outputType says. Other widths
        // round up to whole bytes, so 12 bits read as 2.
        const bool direct = is_direct_output();
        const Reader rd{static_cast<const u8 *>(out), direct ? 4u : u32((out_bit_width + 7) / 8),
                        direct || outputType};
        if (dim_n == 0 || cols == 0) {
            reg[0] = reg[1] = 0;
        } else if (sel_max) {
            // The minimum is kept only when no mean, root or reciprocal follows, because it
            // occupies the upper word of the row entry and register 1, which those steps read or
            // overwrite.
            const bool with_min = en_min && !mean_en && !sqrt_en && !div_en;
            s64 all_max = rd.at(0), all_min = rd.at(0);
            for (u64 i = 0; i < dim_n; ++i) {
                // Rows are dim_m_c samples apart, padding included, while the inner loop stops at
                // cols so that padding channels never take part.
                s64 mx = rd.at(i * dim_m_c), mn = mx;
                for (u64 j = 1; j < cols; ++j) {
                    const s64 v = rd.at(i * dim_m_c + j);
                    mx = v > mx ? v : mx;
                    mn = v < mn ? v : mn;
                }
                all_max = mx > all_max ? mx : all_max;
                all_min = mn < all_min ? mn : all_min;
                if (is_row_mode && i < kRowEntries) {
                    per_row_sum[i] = s64(u64(u32(mx)));
                    if (with_min) per_row_sum[i] = s64(u64(per_row_sum[i]) | (u64(u32(mn)) << 32));
                }
            }
            reg[0] = u32(all_max);
            reg[1] = with_min ? u32(all_min) : 0;
        } else {
            s64 total = 0;
            for (u64 i = 0; i < dim_n; ++i) {
                s64 sum = 0;
                for (u64 j = 0; j < cols; ++j) sum += rd.at(i * dim_m_c + j);
                total += sum;
                if (is_row_mode && i < kRowEntries) per_row_sum[i] = sum;
            }
            set_regs_from(reg, total);
        }
    }

    // Means.
    if (is_row_mode) {
        // In row mode the registers carry the last kept row's value, replacing the overall one.
        // Without en_max_sum the row values are all 0, and so are the registers.
        set_regs_from(reg, per_row_sum[last]);
        for (u32 i = 0; i < rows; ++i) {
            if (en_max_sum) q[i] = u16(u64(per_row_sum[i]));
            if (mean_en) {
                meanPtr[i] = u32(mean_of(per_row_sum[i], mean_scale, mean_shift_sel));
            } else if (en_max_sum) {
                meanPtr[i] = npu_u31_saturate_s64(npu_handle_38bit_acc_overflow(per_row_sum[i]));
            }
        }
    } else if (mean_en) {
        // Outside row mode without en_max_sum, the mean is taken of whatever value the caller's
        // registers already held.
        meanPtr[0] = u32(mean_of(reg38(reg), mean_scale, mean_shift_sel));
    } else if (en_max_sum) {
        meanPtr[0] = npu_u31_saturate_s64(reg38(reg));
    }

    // Roots.
    for (u32 i = 0; i < rows; ++i) {
        if (sqrt_en) {
            const s32 m = s32(meanPtr[i]);
            rootPtr[i] = sqrt_digit_by_digit(m < 0 ? 0u : u32(m));
        } else if (en_max_sum) {
            // Without a root the value passes through unchanged, so the reciprocal below always
            // works from rootPtr.
            rootPtr[i] = meanPtr[i];
        }
    }

    // Registers and FIFO out.
    if (div_en) {
        for (u32 i = 0; i < rows; ++i) {
            if (s32(rootPtr[i]) <= 0) {
                q[i] = 0xFFFF;
            } else {
                // The reciprocal is scaled by 2^30. A root of 4 gives 2^28, stored as 8192 with
                // reciprocal_shift_sel set and clamped to 0xFFFF otherwise. Zero and negative
                // roots took the branch above, so there is no division by 0.
                const u32 r = (1u << 30) / rootPtr[i];
                q[i] = reciprocal_shift_sel ? u16(r >> 15) : u16(r < 0xFFFFu ? r : 0xFFFFu);
            }
        }
        // The root goes in the upper half and its reciprocal in the lower: root 4 with reciprocal
        // 8192 packs to 0x00042000.
        reg[0] = (rootPtr[last] << 16) | q[last];
        reg[1] = meanPtr[last];
    } else if (sqrt_en) {
        reg[1] = meanPtr[last];
        reg[0] = rootPtr[last];
        for (u32 i = 0; i <= last; ++i) q[i] = u16(rootPtr[i]);
    } else if (mean_en) {
        // The low word of the sum must move to register 1 before the mean overwrites register 0.
        reg[1] = reg[0];
        reg[0] = meanPtr[last];
        for (u32 i = 0; i <= last; ++i) q[i] = u16(meanPtr[i]);
    }
    return KESU_SUCCESS;
}
