// Computation of element-wise nodes: softmax and layer-norm preparation,
// kernel selection and row sums.
#include <algorithm>
#include <cstring>

#include "kesu_cff_util.h"
#include "kesu_elemwise_kernels.h"
#include "kesu_elementwise_op.h"
#include "kesu_kernel_types.h"
#include "kesu_ops_log.h"
#include "kesu_util.h"
#include "npu_basic_op.h"

namespace {

// Runs one node: Process settles the second operand as a single value or an array, and the
// dispatcher for the operation type then looks up a typed kernel and calls it. The choice travels
// in members, m_wgt_word with m_wgt_is_value for a value and m_wgtPtr with the broadcast flags for
// an array, so they must be settled before a dispatcher runs. Softmax and layer norm replace
// whatever operand the node's constant gave. The constant, broadcast and post-processing flags can
// be rewritten on the way, so after a run they may differ from the decoded configuration.
kesu_elem_type type_of(u32 bits, u8 is_signed) { return kesu_elem_type_of(bits, is_signed != 0); }

// The signedness part of the add and subtract width messages.
const char *sign_text(bool in, bool wgt, bool out)
{
    // Entry order follows the index built below, with input signedness as bit 2, weight as bit 1
    // and output as bit 0: signed input, unsigned weight and signed output select entry 5.
    static const char *const texts[8] = {
        "unsigned input, weight and output", "usigned input, weight and signed output",
        "unsigned input, signed weight and unsigned output", "unsigned input & signed weight and output",
        "signed input, unsigned weight and unsigned output", "signed input, unsigned weight and signed output",
        "signed input, weight and unsigned output", "signed input, weight and output"};
    return texts[(in ? 4 : 0) | (wgt ? 2 : 0) | (out ? 1 : 0)];
}

// The same for the multiply messages.
const char *mpy_sign_text(bool in, bool wgt, bool out)
{
    // Uses the same bit order as sign_text, so the entries of both tables must keep matching
    // positions.
    static const char *const texts[8] = {
        "unsigned input, weight & output", "unsigned input, weight & signed output",
        "unsigned input, signed weight & unsigned output", "unsigned input, signed weight & output",
        "signed input, unsigned weight & output", "signed input, unsigned weight & signed output",
        "signed input, weight & unsigned output", "signed input, weight & output"};
    return texts[(in ? 4 : 0) | (wgt ? 2 : 0) | (out ? 1 : 0)];
}

}  // namespace

// Borrows the three buffers and keeps their pointers in members for the dispatchers. It relies on
// constraints_check having passed: in row mode the layer-norm sums go into a 64-entry stack table
// indexed by row, with no further test of N here.
Kesu_RESULT Kesu_Elementwise_Op::Process(void *inputPtr, void *wgtPtr, void *outputPtr)
{
    m_inputPtr = inputPtr;
    m_wgtPtr = wgtPtr;
    m_outPtr = outputPtr;
    // Cleared for each run, because a flag left over from an earlier one would put an array
    // operand into scalar mode.
    m_wgt_is_value = false;
    DEBUG_LOGS();
    // The operand interface may have staged the weights at another width
    // (16-bit values of the core's local buffer): rows are that wide.
    m_in2_row_size = kept() * wgtBitwidthLocal / 8;

    // With the local buffer enabled the node's constant is not used; the operand is then the
    // staged array or, through choose_operand, saved-parameter register 0.
    if (m_elementwise_const_enable && !m_local_buf_en) {
        // Weights of 4 bits or fewer take a 4-bit constant, whatever width they are staged at. The
        // 32-bit case gets its mask separately, since shifting a 32-bit one by 32 is undefined.
        const u32 w = wgtBitwidth <= 4 ? 4 : wgtBitwidthLocal;
        const u32 mask = w >= 32 ? 0xFFFFFFFFu : (1u << w) - 1;
        u32 v = m_scalar_const & mask;
        // Sign-extends a signed constant to 32 bits: at 8 bits 0xF0 has bit 7 set and becomes
        // 0xFFFFFFF0, which is -16, while 0x70 stays 0x70.
        if (weightType && ((v >> (w - 1)) & 1)) v = m_scalar_const | ~mask;
        m_wgt_word = v;
        m_wgt_is_value = true;
    }

    // Owns the prepared values and their restaged copy, so both live until Process returns and the
    // kernel has to finish within this scope.
    ManagedBufferAllocator local_allocator;
    const u32 elem_bytes = (actBitwidthLocal + 7) / 8;
    // Row mode needs one element per row, otherwise a single element is enough. Ten rows of 16
    // bits need 20 bytes, which the FIFO minimum raises to 64 * 16 / 8 = 128 when the weights are
    // no wider than that.
    u64 inline_bytes = m_is_row_based_en ? (u64(actBitwidthLocal) * N + 7) / 8 : elem_bytes;
    const u64 fifo_bytes = (u64(kInlineFifoEntries) * std::max(actBitwidthLocal, wgtBitwidthLocal) + 7) / 8;
    if (m_is_row_based_en && inline_bytes < fifo_bytes) inline_bytes = fifo_bytes;
    u8 *inline_buf = local_allocator.allocate(inline_bytes);
    m_inline_wgtPtr = inline_buf;
    m_inline_bytes = inline_bytes;

    if (m_is_softmax_enabled)
        Kesu_Util::inline_max_row(m_inputPtr, inline_buf, m_is_row_based_en, actBitwidthLocal, static_cast<u16>(N),
                                  static_cast<u16>(kept()), inputType != 0);
    if (m_layer_norm_en) {
        s64 per_row_sum[kRowSumEntries] = {};
        // In whole-buffer mode elem_per_row_sum leaves its total in entry 0, so only one mean is
        // taken.
        const u32 num_rows = m_is_row_based_en ? N : 1;
        if (!elem_per_row_sum(m_inputPtr, per_row_sum, inputType != 0)) return KESU_UNSUPPORTED_PARAMETER;
        per_row_mean(per_row_sum, inline_buf, actBitwidthLocal, inputType != 0, m_is_mean_shift_sel ? 23 : 18,
                     m_lNorm_mean_scale, num_rows);
    }
    if (m_is_softmax_enabled || m_layer_norm_en) {
        if (m_is_row_based_en) {
            // One prepared value per row (its maximum or mean): the operand
            // takes the per-row form whatever the node's constant and
            // broadcast flags say; the buffer holds no more than one value a row.
            m_wgtPtr = inline_buf;
            // The node's constant may have set this above; left true, the kernel would run in
            // scalar mode and ignore the prepared rows.
            m_wgt_is_value = false;
            m_elementwise_const_enable = false;
            m_elem_wgt_broadcast_en = true;
            m_elem_wgt_rpt_row = false;
            // The prepared values are elements of the input's width, but the
            // kernel reads its operand at the weight's width (a multiply of
            // 8-bit input by 16-bit weights): restage them at that width,
            // each taken like the whole-buffer value (by the input's
            // signedness, then narrowed to the weight's width).
            if (wgtBitwidthLocal != actBitwidthLocal) {
                u8 *restaged = restage_prepared(local_allocator, inline_buf);
                // Both pointers have to move together, because dump_weight recognises the inline
                // buffer by their being equal and clips the dump to its size.
                m_wgtPtr = m_inline_wgtPtr = restaged;
            }
        } else {
            // Widens the single prepared value by the input's signedness: the byte 0xFE becomes
            // 0xFFFFFFFE for signed input and 0x000000FE for unsigned.
            u32 v = 0;
            if (elem_bytes == 1) v = inputType ? u32(s32(s8(inline_buf[0]))) : inline_buf[0];
            else if (elem_bytes == 2) {
                s16 x;
                std::memcpy(&x, inline_buf, 2);
                v = inputType ? u32(s32(x)) : u32(u16(x));
            } else std::memcpy(&v, inline_buf, 4);
            if (m_layer_norm_en && wgtBitwidth <= 4) {
                // For 4-bit weights only the low four bits of the mean are kept, extended to a
                // byte when the input is signed: 0x1A gives 0xA, whose bit 3 is set, and so 0xFA.
                v &= 0xF;
                if (inputType && (v & 0x8)) v |= 0xF0;
            }
            m_wgt_word = v;
            m_wgt_is_value = true;
        }
    }

    Kesu_RESULT rc = KESU_SUCCESS;
    // The diagonal multiply shares the multiply dispatcher and is told apart there by
    // m_is_gemm_diag_op; minimum and maximum share one that looks at operationType again.
    switch (operationType) {
    case ELEMENTWISE_ADD: rc = elementwise_add_sub(true); break;
    case ELEMENTWISE_SUB: rc = elementwise_add_sub(false); break;
    case ELEMENTWISE_MUL:
    case GEMM_DIAG_WGT_OP: rc = elementwise_mul(); break;
    case ELEMENTWISE_MIN:
    case ELEMENTWISE_MAX: rc = elementwise_min_max(); break;
    default:
        KESU_OP_ERROR("Process", "Unsupported operation type %d \n", operationType);
        rc = KESU_UNSUPPORTED_OP;
        break;
    }
    // The inline buffer goes away with the local allocator, so the member must not keep pointing
    // at it.
    m_inline_wgtPtr = nullptr;
    m_inline_bytes = 0;
    // A node the unit cannot compute fails: its output buffer holds nothing
    // of its operands.
    if (rc != KESU_SUCCESS) return rc;
    kesu_op_txt_dump(m_outPtr, u64(K) * N, 32, true, "Elementwise output", OUTPUT_DUMP);
    return KESU_SUCCESS;
}

// Widens each of the N values to 64 bits and writes back as many low bytes as a weight element
// has. The source stays untouched and the result belongs to `allocator`, so the caller must not
// free it.
u8 *Kesu_Elementwise_Op::restage_prepared(ManagedBufferAllocator &allocator, const u8 *prepared)
{
    const u32 in_bytes = actBitwidthLocal / 8, wgt_bytes = wgtBitwidthLocal / 8;
    // At least the 64 entries a FIFO dump of the operand reads.
    const u64 bytes = u64(std::max(N, kInlineFifoEntries)) * wgt_bytes;
    u8 *out = allocator.allocate(bytes);
    for (u32 r = 0; r < N; r++) {
        const u8 *p = prepared + u64(r) * in_bytes;
        s64 v = 0;
        if (in_bytes == 1) {
            v = inputType ? s64(s8(p[0])) : s64(p[0]);
        } else if (in_bytes == 2) {
            u16 x;
            std::memcpy(&x, p, 2);
            v = inputType ? s64(s16(x)) : s64(x);
        } else {
            u32 x;
            std::memcpy(&x, p, 4);
            v = inputType ? s64(s32(x)) : s64(x);
        }
        // Little-endian low bytes: the value narrowed to the weight's width.
        const u64 bits = static_cast<u64>(v);
        // A signed byte 0x80 is -128 and is restaged at 16 bits as the bytes 80 FF, an unsigned
        // one as 80 00. Narrowing drops the high bytes: 0x12345 becomes 0x2345.
        for (u32 b = 0; b < wgt_bytes; b++) out[u64(r) * wgt_bytes + b] = static_cast<u8>(bits >> (8 * b));
    }
    // Describes the new buffer from here on, so that the limit in dump_weight matches what
    // m_inline_wgtPtr will point to.
    m_inline_bytes = bytes;
    return out;
}

// Puts saved-parameter register 0 in place of the value Process chose, without masking it to the
// weight's width. It depends on the constant flag, which row-mode preparation has cleared, so
// prepared rows are never replaced. It has to run before a dispatcher rewrites that flag.
void Kesu_Elementwise_Op::choose_operand()
{
    if (m_elementwise_const_enable && m_is_local_const_en) {
        m_wgt_word = saved_param_reg[0];
        m_wgt_is_value = true;
    }
}

void Kesu_Elementwise_Op::dump_input(const char *title) const
{
    kesu_op_txt_dump(m_inputPtr, u64(kept()) * N, actBitwidthLocal, inputType != 0, title, INPUT_DUMP);
}

void Kesu_Elementwise_Op::dump_constant(const char *title) const
{
    // The constant is the operand value; an operand left as an array shows its first element.
    kesu_op_txt_dump(m_wgt_is_value ? static_cast<const void *>(&m_wgt_word) : m_wgtPtr, 1, wgtBitwidthLocal,
                     weightType != 0, title, WEIGHT_DUMP);
}

void Kesu_Elementwise_Op::dump_weight(const char *title, u64 samples) const
{
    if (!kesu_txt_dumps_open()) return;
    // The inline buffer of prepared values holds fewer elements than a row
    // array: the dump stops at its end.
    if (m_wgtPtr == m_inline_wgtPtr && m_inline_wgtPtr != nullptr && wgtBitwidthLocal != 0) {
        // A 128-byte buffer at 16 bits fits 64 elements, so a request for 4800 samples is cut to
        // 64.
        const u64 fit = m_inline_bytes * 8 / wgtBitwidthLocal;
        if (samples > fit) samples = fit;
    }
    kesu_op_txt_dump(m_wgtPtr, samples, wgtBitwidthLocal, weightType != 0, title, WEIGHT_DUMP);
}

// The order matters: the operand is chosen first, then dumped, and only then are the flags brought
// into the form the kernel takes.
Kesu_RESULT Kesu_Elementwise_Op::elementwise_add_sub(bool is_op_add)
{
    choose_operand();
    if (kesu_txt_dumps_open()) {
        const bool prepared = m_is_softmax_enabled || m_layer_norm_en;
        dump_input("Elementwise ADD/SUB OP input");
        if (m_elementwise_const_enable || (prepared && !m_is_row_based_en))
            dump_constant("Elementwise ADD/SUB OP constant weight");
        else if (prepared)
            dump_weight("Elementwise ADD/SUB OP FIFO weight", kInlineFifoEntries);
        else
            dump_weight("Elementwise ADD/SUB OP weight", u64(kept()) * N);
    }
    if (m_elem_direct_out_en) m_is_pp_enabled = false;
    // Row mode means one operand value per row, whole-buffer mode a scalar. For softmax without
    // layer norm only the broadcast flags are set here, since m_wgt_is_value already marks the
    // whole-buffer maximum.
    if (m_layer_norm_en) {
        if (m_is_row_based_en) {
            m_elementwise_const_enable = false, m_elem_wgt_broadcast_en = true, m_elem_wgt_rpt_row = false;
        } else if (!m_is_softmax_enabled) {
            m_elementwise_const_enable = true, m_elem_wgt_broadcast_en = true;
        } else {
            m_elementwise_const_enable = true, m_elem_wgt_broadcast_en = false, m_elem_wgt_rpt_row = false;
        }
    } else if (m_is_softmax_enabled) {
        m_elem_wgt_broadcast_en = m_is_row_based_en;
        m_elem_wgt_rpt_row = false;
    }
    // Scalar mode over the local buffer without the local constant has no
    // scalar: like the multiply path, the staged local-buffer values are the
    // operand array, in the form the broadcast flags give.
    if (m_elementwise_const_enable && m_local_buf_en && !m_wgt_is_value) m_elementwise_const_enable = false;
    // Either flag is enough: a whole-buffer maximum on a subtract node can arrive with only
    // m_wgt_is_value set.
    const bool scalar = m_elementwise_const_enable || m_wgt_is_value;

    const u32 in = actBitwidthLocal, wgt = wgtBitwidthLocal;
    audio_nn_add_sub_kernel_t k = nullptr;
    // Input and weight must share one width, and the output type is looked up at that width too,
    // with only its signedness taken from the node. A null result covers both a refused width and
    // a combination the lookup has no kernel for.
    if (in == wgt && (in == 8 || in == 16 || in == 32))
        k = audio_nn_add_sub_kernel_lookup(type_of(in, inputType), type_of(wgt, weightType), type_of(in, outputType));
    if (k == nullptr) {
        KESU_OP_ERROR("elementwise_add_sub", "Invalid bitwidth Act: %u Wgt: %u for %s\n", in, wgt,
                      sign_text(inputType, weightType, outputType));
        return KESU_UNSUPPORTED_PARAMETER;
    }
    // The array pointer is withheld in scalar mode. In array mode m_wgt_word is still passed but
    // carries no meaning, as it may date from an earlier run.
    k(m_inputPtr, scalar ? nullptr : m_wgtPtr, m_wgt_word, static_cast<s32 *>(m_outPtr), s32(N), s32(kept()),
      m_in1_row_size, m_in2_row_size, m_in_row_start, m_out_row_start, scalar, m_constant_neg_en != 0,
      m_is_pp_enabled, is_op_add, m_elem_wgt_broadcast_en, m_elem_wgt_rpt_row);
    return KESU_SUCCESS;
}

Kesu_RESULT Kesu_Elementwise_Op::elementwise_mul()
{
    choose_operand();
    if (kesu_txt_dumps_open()) {
        dump_input("Elementwise MUL OP input");
        if (m_elementwise_const_enable) dump_constant("Elementwise MUL OP constant weight");
        else if (m_local_buf_en) dump_weight("Elementwise MUL OP FIFO weight", kInlineFifoEntries);
        else dump_weight("Elementwise MUL OP weight", u64(kept()) * N);
    }
    // Dropping the flag does not drop a value already chosen: a local constant taken by
    // choose_operand has set m_wgt_is_value, so the kernel still runs in scalar mode. Without such
    // a value the staged array is the operand.
    if (m_is_row_based_en || m_local_buf_en) m_elementwise_const_enable = false;
    if (m_elem_direct_out_en) m_is_pp_enabled = false;
    // A row size of zero gives no step from one row to the next, so it is accepted only when there
    // is at most one row.
    if (m_in1_row_size == 0 && N > 1) {
        KESU_OP_ERROR("elementwise_mul", "m_in1_row_size %u \n", m_in1_row_size);
        return KESU_UNSUPPORTED_PARAMETER;
    }
    const bool scalar = m_elementwise_const_enable || m_wgt_is_value;
    const u32 in = actBitwidthLocal, wgt = wgtBitwidthLocal, out = outBitwidthLocal;
    u32 ko = 0;
    // Picks the output width of the kernel type; the results are int32_t regardless. 8 by 8 bits
    // with a 32-bit output uses the 16-bit kernel, and 8 by 16 bits with an 8-bit output uses 16
    // when both operands are signed and 32 otherwise. A pair not listed leaves 0, which skips the
    // lookup and ends in the error below.
    if (in == 8 && wgt == 8) ko = out == 8 ? 8 : 16;
    else if (in == 8 && wgt == 16) ko = out == 16 ? 16 : out == 32 ? 32 : (inputType && weightType ? 16 : 32);
    else if (in == 16 && wgt == 8) ko = out == 32 ? 32 : 16;
    else if (in == 16 && wgt == 16) ko = out == 16 ? 16 : 32;
    else if ((in == 16 && wgt == 32) || (in == 32 && wgt == 16)) ko = 32;
    audio_nn_mpy_kernel_t k = nullptr;
    if (ko != 0)
        k = audio_nn_mpy_kernel_lookup(type_of(in, inputType), type_of(wgt, weightType), type_of(ko, outputType));
    if (k == nullptr) {
        KESU_OP_ERROR("elementwise_mul", "Invalid bitwidth Act: %u Wgt: %u Out: %u for %s\n", in, wgt, out,
                      mpy_sign_text(inputType, weightType, outputType));
        return KESU_UNSUPPORTED_PARAMETER;
    }
    // The unsigned 16 by 32-bit multiply is called with the constant_neg flag off, whatever the
    // node says.
    const bool u16_u32 = !inputType && in == 16 && !weightType && wgt == 32;
    k(m_inputPtr, scalar ? nullptr : m_wgtPtr, m_wgt_word, static_cast<s32 *>(m_outPtr), s32(N), s32(kept()),
      m_in1_row_size, m_in2_row_size, m_in_row_start, m_out_row_start, scalar, m_elementwise_mul_shift,
      m_is_pp_enabled, u16_u32 ? false : m_constant_neg_en != 0, m_is_intv_en, m_is_gemm_diag_op,
      m_elem_wgt_broadcast_en, m_elem_wgt_rpt_row);
    return KESU_SUCCESS;
}

// One element type describes both operands in the kernel lookup, so signedness and width have to
// agree before it is made; a mismatch fails the node without touching the output.
Kesu_RESULT Kesu_Elementwise_Op::elementwise_min_max()
{
    const bool is_op_min = operationType == ELEMENTWISE_MIN;
    if (m_elem_direct_out_en) m_is_pp_enabled = false;
    if (kesu_txt_dumps_open()) {
        dump_input("Elementwise MIN/MAX OP input");
        // In scalar mode the operand is one value, not an array of K' x N.
        if (m_elementwise_const_enable || m_wgt_is_value) dump_constant("Elementwise MIN/MAX OP weight");
        else dump_weight("Elementwise MIN/MAX OP weight", u64(kept()) * N);
    }
    if (inputType != weightType) {
        KESU_OP_ERROR("elementwise_min_max", "Invalid data type Act: %u Wgt: %u\n", inputType, weightType);
        return KESU_UNSUPPORTED_PARAMETER;
    }
    const u32 in = actBitwidthLocal, wgt = wgtBitwidthLocal;
    audio_nn_min_max_kernel_t k = nullptr;
    if (in == wgt) k = audio_nn_min_max_kernel_lookup(type_of(in, inputType));
    if (k == nullptr) {
        KESU_OP_ERROR("elementwise_min_max", "Invalid bitwidth Act: %u Wgt: %u for %s input and weight\n", in, wgt,
                      inputType ? "signed" : "unsigned");
        return KESU_UNSUPPORTED_PARAMETER;
    }
    const bool scalar = m_elementwise_const_enable || m_wgt_is_value;
    k(m_inputPtr, scalar ? nullptr : m_wgtPtr, m_wgt_word, static_cast<s32 *>(m_outPtr), s32(N), s32(kept()),
      m_in1_row_size, m_in2_row_size, row_start_idx_in, row_start_idx_out, scalar, m_is_pp_enabled, is_op_min,
      m_elem_wgt_broadcast_en, m_elem_wgt_rpt_row, m_constant_neg_en != 0);
    return KESU_SUCCESS;
}

// The pointer runs on from row to row without a gap, so the input must hold only the kept samples,
// packed. Rows of 1, 2 and 3, 4 give 3 and 7 in row mode and 10 in entry 0 otherwise. With no
// rows, row mode writes nothing and the other mode writes 0.
bool Kesu_Elementwise_Op::elem_per_row_sum(const void *inPtr, s64 *outPtr, bool is_signed) const
{
    const u32 bytes = actBitwidthLocal / 8, cols = kept();
    const u8 *p = static_cast<const u8 *>(inPtr);
    s64 acc = 0;
    for (u32 r = 0; r < N; r++) {
        for (u32 c = 0; c < cols; c++, p += bytes) {
            s64 v = 0;
            if (bytes == 1) v = is_signed ? s64(s8(p[0])) : s64(p[0]);
            else if (bytes == 2) {
                u16 x;
                std::memcpy(&x, p, 2);
                v = is_signed ? s64(s16(x)) : s64(x);
            } else if (bytes == 4) {
                u32 x;
                std::memcpy(&x, p, 4);
                v = is_signed ? s64(s32(x)) : s64(x);
            } else {
                KESU_OP_ERROR("elem_per_row_sum", is_signed ? "unexpected bitWidth in Bytes= %u\n"
                                                            : "Unexpected bitWidth in Bytes= %u\n", bytes);
                return false;
            }
            // Wrapping after each sample, not once at the end, keeps the accumulator within 28
            // bits at each step, so the 64-bit addition itself cannot overflow.
            acc = npu_handle_28bit_acc_overflow(acc + v, is_signed);
        }
        if (m_is_row_based_en) {
            outPtr[r] = acc;
            acc = 0;
        }
    }
    if (!m_is_row_based_en) outPtr[0] = acc;
    return true;
}

u32 Kesu_Elementwise_Op::get_saved_sum() const
{
    // The low six bits of register 1 become bits 32 to 37 of the sum; its higher bits are ignored.
    u64 raw = (u64(saved_param_reg[1] & 0x3F) << 32) | saved_param_reg[0];
    // Bit 37 is the sign and is copied into the upper bits. All 38 bits set means -1, which
    // saturates to 0, while register 1 at 1 with register 0 at 0 is 2^32 and saturates to
    // 0xFFFFFFFF.
    if (raw & (u64(1) << 37)) raw |= ~((u64(1) << 38) - 1);
    return npu_u32_saturate_s64(static_cast<s64>(raw));
}

u32 Kesu_Elementwise_Op::reciprocal(u32 inL32q20)
{
    // Answers zero before the division, which would otherwise be undefined.
    if (inL32q20 == 0) return 0xFFFFFFFFu;
    // With 20 fraction bits on both sides, 2^20 (1.0) maps to itself and 2^21 (2.0) to 2^19 (0.5);
    // the quotient is truncated. Inputs up to 256 give 2^32 or more and saturate, and 257 is the
    // first whose result fits.
    return npu_u32_saturate_s64(s64(1099511627776LL) / s64(inL32q20));
}
