// Whether consecutive nodes may share a job, and whether a node's output can be
// looped back into the next node inside the core.
#include "kesu_hal_log.h"
#include "kesu_hw_cfg_rules_internal.h"

using namespace kesu_rules;

uint8_t kesu_hw_is_job_linkable(const Kesu_HW_Config_V6 *cfg) { return hw_cfg_get_repeat_cnt(cfg) == 0; }

// Decides from the repeat counts and weight reuse of both nodes. Without reuse, a node that does
// not repeat links to anything, while a repeated one needs an equal count: 3 then 3 links, 3 then
// 0 does not.
uint8_t kesu_hw_is_job_within_op_linkable(const Kesu_HW_Config_V6 *prev, const Kesu_HW_Config_V6 *next) {
    const uint32_t p = hw_cfg_get_repeat_cnt(prev), n = hw_cfg_get_repeat_cnt(next);
    const bool prev_reuse = hw_cfg_get_rpt_wgt_reuse(prev), next_reuse = hw_cfg_get_rpt_wgt_reuse(next);
    // Once either node reuses weights across repeats, the next node must have both reuse settings
    // on, and the previous one must reuse as well or not repeat at all.
    if (prev_reuse || next_reuse) {
        if (!(next_reuse && get_cfg_reuse_wgts(next))) return 0;
        return prev_reuse || p == 0;
    }
    return p == 0 || p == n;
}

// The exits are ordered: the cases that link regardless of list length come first, and the 512
// limit is reached only by a full offload list.
uint8_t kesu_hw_is_job_within_op_linkable_new(const Kesu_HW_Config_V6 *prev, const Kesu_HW_Config_V6 *next,
                                              uint32_t nodes_in_list, uint8_t list_is_full_offload) {
    if (rd(prev, KESU_CFG_arb_lock_en) || get_cfg_reuse_wgts(next)) return 1;
    const uint32_t p = hw_cfg_get_repeat_cnt(prev), n = hw_cfg_get_repeat_cnt(next);
    // Equal non-zero counts continue the same repeat list, unless the next node is marked as the
    // start of a new one.
    if (p != 0 && n != 0 && p == n && !rd(next, KESU_CFG_rpt_list_start)) return 1;
    if (!list_is_full_offload) return 1;
    // The next node counts as its repeats plus the first run. With 500 nodes in the list, n = 11
    // gives 512 and still fits, n = 12 gives 513 and does not. The 64-bit cast keeps the sum from
    // wrapping.
    if ((uint64_t)nodes_in_list + n + 1 <= 512) return rd(next, KESU_CFG_arb_lock_en) ? 0 : 1;
    return 0;
}

namespace {

// Every core type has the same input TCM.
uint64_t tcm_input_bytes() { return get_tcm_input_size(KESU_CORE_SMALL); }

uint64_t consumer_tcm_bytes(const Kesu_HW_Config_V6 *c) {
    return get_conv_activation_in_HW_TCM_size(in_w(c), in_h(c), in_ch(c), storage_bits(rd(c, KESU_CFG_inputBitWidth)),
                                              rd(c, KESU_CFG_conv_padding_l_val));
}

// Matrix fields in natural units, read only from non-convolution nodes.
uint32_t n_of(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_N); }
uint32_t m_field(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_M); }
uint32_t k_field(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_K); }

// The producer's M becomes the consumer's K, so those two are compared, along with equal N.
bool same_matrix_shape(const Kesu_HW_Config_V6 *p, const Kesu_HW_Config_V6 *c) {
    return m_field(p) == k_field(c) && n_of(p) == n_of(c);
}
// Unlike same_matrix_shape, this compares K with K, for producers whose output keeps the K of
// their input.
bool same_k(const Kesu_HW_Config_V6 *p, const Kesu_HW_Config_V6 *c) {
    return k_field(p) == k_field(c) && n_of(p) == n_of(c);
}

}  // namespace

// The consumer must take the producer's output whole: it may not repeat, its input has to fit the
// input TCM, and width, height and channels must match exactly.
uint8_t check_conv_input_size_for_loopback(const Kesu_HW_Config_V6 *producer, const Kesu_HW_Config_V6 *consumer) {
    if (hw_cfg_get_repeat_cnt(consumer) != 0) return 0;
    if (consumer_tcm_bytes(consumer) > tcm_input_bytes()) return 0;
    uint16_t w = 0, h = 0;
    kesu_hal_get_conv_out_X_Y(producer, &w, &h);
    if (w != in_w(consumer) || h != in_h(consumer)) return 0;
    return kesu_hal_get_conv_out_channels(producer) == in_ch(consumer);
}

uint8_t check_tensor2matrix_map(hw_cfg_t producer, const Kesu_HW_Config_V6 *consumer, uint8_t update) {
    const uint64_t bits = storage_bits(rd(consumer, KESU_CFG_inputBitWidth));
    // Doubling K and multiplying by the width in bits gives a row in bytes, as 16 elements over 8
    // bits per byte is a factor of 2. K = 24 at 8 bits is 384 bytes, and N = 128 such rows fill
    // the 49152 bytes exactly. The 2ull keeps the products in 64 bits.
    const uint64_t n = n_of(consumer), k = 2ull * k_field(consumer);
    if (hw_cfg_get_repeat_cnt(producer) != 0) return 0;
    if (n * k * bits > tcm_input_bytes()) return 0;
    if (k * bits != hw_cfg_get_out_row_stride(producer)) return 0;
    uint16_t w = 0, h = 0;
    kesu_hal_get_conv_out_X_Y(producer, &w, &h);
    if (n != h) return 0;
    // The producer is changed only after every check has passed, so a 0 answer leaves it
    // untouched.
    if (update) wr(producer, KESU_CFG_lb_format_cast_en, 1);
    return 1;
}

uint8_t check_matrix2tensor_map(hw_cfg_t producer, const Kesu_HW_Config_V6 *consumer, uint8_t update) {
    if (hw_cfg_get_repeat_cnt(consumer) != 0) return 0;
    if (consumer_tcm_bytes(consumer) > tcm_input_bytes()) return 0;
    if (hw_cfg_get_in_row_stride(producer) != hw_cfg_get_in_row_stride(consumer)) return 0;
    if (n_of(producer) != in_h(consumer)) return 0;
    if (update) {
        const uint32_t bits = storage_bits(rd(consumer, KESU_CFG_inputBitWidth));
        const uint32_t bytes_per_pixel = bits <= 4 ? 4 : bits == 32 ? 32 : 8;
        wr(producer, KESU_CFG_lb_format_cast_en, 1);
        wr(producer, KESU_CFG_slice_size, (in_w(consumer) * bytes_per_pixel / 8) & 0xFFFu);
    }
    return 1;
}

// Filters out pairs that cannot loop back, then picks a shape check by the two operation types.
// The early exits return HAL_SUCCESS without writing *answer or the producer, so success alone
// does not tell that *answer was set.
HAL_RESULT hw_cfg_get_loopback_info(hw_cfg_t p, const Kesu_HW_Config_V6 *c, uint8_t *answer, uint8_t update) {
    KESU_HAL_ENSURE(p != nullptr && c != nullptr && answer != nullptr, HAL_FAIL, "Invalid pointer error");
    if (hw_cfg_get_repeat_cnt(p) != 0 || hw_cfg_get_repeat_cnt(c) != 0) return HAL_SUCCESS;
    // Loopback needs the consumer to read exactly where the producer writes.
    if (hw_cfg_get_in_addr(c) != hw_cfg_get_out_addr(p)) return HAL_SUCCESS;
    if (rd(p, KESU_CFG_out_cmprs_en) || rd(c, KESU_CFG_act_decmprs_en)) return HAL_SUCCESS;
    const uint32_t pt = type_of(p), ct = type_of(c);
    if (is_ew(ct) && (rd(c, KESU_CFG_softmax_en) || rd(c, KESU_CFG_Layer_norm_en))) return HAL_SUCCESS;
    // This comes after the exits above, so an unsupported producer type is reported only for a
    // pair that passed them.
    KESU_HAL_ENSURE(pt != 0 && pt != 1 && pt != 10 && pt < 20, HAL_FAIL,
                  "enable_output_local_fwd(): unsupported op type %d\n", (int)pt);
    // The slicing flag is tested first, so a consumer that forbids channel slicing never causes
    // the cast and slice fields to be written.
    const auto matrix_to_tensor = [&] { return !rd(c, KESU_CFG_no_channel_slicing_in) && check_matrix2tensor_map(p, c, update); };
    bool yes = false;
    // The first branch whose types match decides alone; when its shape check fails, later branches
    // are not tried. A pair that matches no branch keeps the answer no.
    if (in_set(pt, {2, 13}) && in_set(ct, {2, 7, 8, 9, 11, 13, 18, 19})) {
        yes = same_matrix_shape(p, c);
    } else if (pt == 3 && in_set(ct, {3, 7, 8, 9, 13, 18, 19})) {
        yes = same_matrix_shape(p, c);
    } else if (in_set(pt, {2, 3, 13}) && is_tensor_in(ct)) {
        yes = matrix_to_tensor();
    } else if (is_tensor_out(pt) && is_tensor_in(ct)) {
        yes = check_conv_input_size_for_loopback(p, c);
    } else if (is_tensor_out(pt) && in_set(ct, {0, 1, 2, 3, 7, 8, 9, 13, 18, 19})) {
        yes = !rd(p, KESU_CFG_channel_first_out_en) && check_tensor2matrix_map(p, c, update);
    } else if (in_set(pt, {7, 8, 9, 18, 19}) && in_set(ct, {0, 1, 2, 3, 7, 8, 9, 11, 13, 18, 19})) {
        yes = same_k(p, c);
    } else if (in_set(pt, {7, 8, 9, 18, 19}) && is_tensor_in(ct)) {
        yes = matrix_to_tensor();
    } else if (pt == 11 && (ct == 3 || in_set(ct, {7, 8, 9, 13, 18, 19}))) {
        yes = k_field(p) == k_field(c);
    }
    uint8_t format = 0;
    if (yes) {
        format = in_set(ct, {3, 7, 8, 9, 13, 18, 19}) || (is_tensor_in(ct) && (c->bytes[21] & 0x10)) ||
                 (pt == 11 && ct == 3);
    } else {
        format = is_tensor_out(pt) && is_ew(ct);
    }
    *answer = yes ? 1 : 0;
    // Written for a yes and for a no, and independent of update, which governs only the fields set
    // by the two map checks.
    wr(p, KESU_CFG_loopback_format, format);
    return HAL_SUCCESS;
}
