// The element-wise operator: add, subtract, multiply, diagonal-weight
// multiply, minimum and maximum (operation types 7, 8, 9, 13, 18, 19).
//
// The constructor decodes the node; constraints_check refuses what the
// element-wise unit cannot compute; Process prepares the softmax row maxima or
// the layer-norm row means as the second operand and runs one typed kernel,
// which leaves N rows of K - m_K_skip int32_t results in the output buffer.
//
// The second operand is either an array in the weight staging buffer (or the
// inline buffer of prepared values) or one value: the node's constant, the
// local constant of saved-parameter register 0 or a whole-buffer maximum or
// mean. A value is always passed to the kernel in scalar mode; it is never
// read as an address.
#pragma once

#include "kesu_operator.h"

class Kesu_Elementwise_Op : public Kesu_Operator {
public:
    explicit Kesu_Elementwise_Op(const void *pCfg);

    Kesu_RESULT constraints_check() override;
    Kesu_RESULT Process(void *inputPtr, void *wgtPtr, void *outputPtr) override;

    // Each runs its kernel, or prints the unit's error line and fails the
    // node (KESU_UNSUPPORTED_PARAMETER) for operands it has no kernel for.
    Kesu_RESULT elementwise_add_sub(bool is_op_add);
    Kesu_RESULT elementwise_mul();
    Kesu_RESULT elementwise_min_max();
    // Row sums of the packed input rows, wrapped as a 28-bit accumulator: one
    // per row (row mode) or one over all rows in entry 0. `outPtr` holds at
    // least N entries in row mode.
    // False (with the unit's error line) for an element width it cannot sum.
    bool elem_per_row_sum(const void *inPtr, s64 *outPtr, bool inputType) const;
    // Registers 0 and 1 as a signed 38-bit sum, saturated to u32.
    u32 get_saved_sum() const;
    // 2^40 / inL32q20 saturated to u32 (all ones for 0).
    static u32 reciprocal(u32 inL32q20);
    void DEBUG_LOGS() {}

    // Row-mode layer norm keeps one sum per row in a table of this many entries.
    static constexpr u32 kRowSumEntries = 64;

    u32 K = 0;
    u32 N = 0;
    u32 m_K_skip = 0;
    u8 m_front_K_skip = 0;
    u16 m_lNorm_mean_scale = 0;
    bool m_elementwise_const_enable = false;
    bool m_is_softmax_enabled = false;
    bool m_is_row_based_en = false;
    bool m_elem_wgt_broadcast_en = false;
    bool m_layer_norm_en = false;
    bool m_elem_wgt_rpt_row = false;
    void *m_inputPtr = nullptr, *m_outPtr = nullptr;
    // The operand array (weight staging buffer or inline buffer).
    void *m_wgtPtr = nullptr;
    void *m_inline_wgtPtr = nullptr;
    u32 m_scalar_const = 0;
    bool m_is_pp_enabled = false;
    bool m_local_buf_en = false;
    bool m_elem_direct_out_en = false;
    bool m_actv_stream_en = false;
    bool m_is_local_const_en = false;
    u32 m_in1_row_size = 0;
    u32 m_in2_row_size = 0;
    u16 m_in_row_start = 0;
    u16 m_out_row_start = 0;
    u8 m_constant_neg_en = 0;
    bool m_is_intv_en = false;
    u8 m_mult_shift_sel = 0;
    s32 m_elementwise_mul_shift = 0;
    bool m_is_gemm_diag_op = false;
    bool m_is_mean_shift_sel = false;
    const s32 m_Elementwise_Mult_RShift_Shift[4] = {0, 7, 15, 16};

    // The operand as one value (m_wgt_is_value) rather than an array.
    u32 m_wgt_word = 0;
    bool m_wgt_is_value = false;

    // Samples each row keeps (K less its skip; 0 when the skip swallows it).
    u32 kept() const { return K > m_K_skip ? K - m_K_skip : 0; }

    // The inline operand buffer holds at least this many elements, so that a
    // dump of the prepared values as a 64-entry FIFO stays inside it.
    static constexpr u32 kInlineFifoEntries = 64;

private:
    // The operand word the add, subtract and multiply dispatchers use.
    void choose_operand();
    // The N prepared row values (elements of the input's width and
    // signedness) as elements of the weight's staging width, in a buffer of
    // `allocator`.
    u8 *restage_prepared(ManagedBufferAllocator &allocator, const u8 *prepared);
    // Text dumps of a dispatcher's input and second operand (`title` is the
    // dispatcher's name as the dump titles spell it).
    void dump_input(const char *title) const;
    void dump_constant(const char *title) const;
    void dump_weight(const char *title, u64 samples) const;

    // Bytes of the inline operand buffer of the running Process.
    u64 m_inline_bytes = 0;
};
