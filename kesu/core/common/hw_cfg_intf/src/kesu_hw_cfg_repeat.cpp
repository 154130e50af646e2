// Node configuration accessors of the repeat (super node) fields.
#include "kesu_hw_cfg_access_internal.h"

using namespace hw_cfg_access;

namespace {

// The batch-norm increment has a meaning only with PROG_PRELU or when the low bit of the scaling
// mode is set. Its getter and both setters use this same test, so they agree on when the field
// counts.
bool bn_incr_applies(const Kesu_HW_Config_V6 *cfg) {
    return rd(cfg, KESU_CFG_actv_sel) == PROG_PRELU || (rd(cfg, KESU_CFG_BN_Scaling_mode) & 1u);
}

// Scale code of the batch-norm increment for a non-zero bias increment: only the
// ratios 0, 1, 2 and 4 can be expressed. Returns -1 for any other ratio.
int bn_scale_code(uint64_t bn_incr, uint64_t bias_incr) {
    // The codes are not the ratios: with a bias increment of 64, bn 0, 64, 128 and 256 give codes
    // 0, 1, 2 and 3. The 64-bit parameters keep 4 * bias_incr from overflowing.
    if (bn_incr == 0) return 0;
    if (bn_incr == bias_incr) return 1;
    if (bn_incr == 2 * bias_incr) return 2;
    if (bn_incr == 4 * bias_incr) return 3;
    return -1;
}

HAL_RESULT refuse_bn_ratio(uint64_t bn_incr, uint64_t bias_incr) {
    kesu_hal_err("Invalid bn_addr_incr %llu - not 0, 1, 2 or 4 times bias_addr_incr %llu. "
                 "Cannot be encoded in CFG without data loss.\n",
                 (unsigned long long)bn_incr, (unsigned long long)bias_incr);
    return HAL_FAIL;
}

// Works out the bias increment field and the scale code for a pair of byte
// increments, the way the repeat parameters store them. With a zero bias
// increment the post-processing buffer is reached through the bias field, so the
// batch-norm increment goes there with code 1 (3 when it is 0).
HAL_RESULT encode_bias_bn_incr(uint64_t bias_incr, uint64_t bn_incr, uint32_t *bias_field, uint32_t *code) {
    // The bias increment is validated before the ratio, so an odd unit or an oversized value is
    // reported as a bias error. For example 96 and 192 give field 3 and code 2.
    if (bias_incr != 0) {
        if (bias_incr % 32 != 0) return refuse_unit("bias_addr_incr", 32);
        if (!kesu_cfg_field_fits(KESU_CFG_bias_addr_incr, (int64_t)(bias_incr / 32)))
            return refuse_range("bias_addr_incr", bias_incr / 32, KESU_CFG_bias_addr_incr);
        const int c = bn_scale_code(bn_incr, bias_incr);
        if (c < 0) return refuse_bn_ratio(bn_incr, bias_incr);
        *bias_field = (uint32_t)(bias_incr / 32);
        *code = (uint32_t)c;
        return HAL_SUCCESS;
    }
    // With no bias increment, bn 96 is stored as field 3 and code 1, which hw_cfg_get_bn_addr_incr
    // reads back as 96 * 1. The bias getter then also returns 96.
    if (bn_incr % 32 != 0) return refuse_unit("bn_addr_incr", 32);
    if (!kesu_cfg_field_fits(KESU_CFG_bias_addr_incr, (int64_t)(bn_incr / 32)))
        return refuse_range("bn_addr_incr", bn_incr / 32, KESU_CFG_bias_addr_incr);
    *bias_field = (uint32_t)(bn_incr / 32);
    *code = bn_incr == 0 ? 3u : 1u;
    return HAL_SUCCESS;
}

}  // namespace

uint8_t hw_cfg_get_repeat_cnt(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_job_rpt_cnt); }

HAL_RESULT hw_cfg_set_repeat_cnt(hw_cfg_t cfg, const uint8_t *count) {
    if (count == nullptr) return refuse_null("hw_cfg_set_repeat_cnt");
    wr(cfg, KESU_CFG_job_rpt_cnt, *count);
    // The repeat lock is reset after the new count is in the record, so it is not left over from
    // the old one.
    hw_cfg_reset_rpt_arb_lock(cfg);
    return HAL_SUCCESS;
}

uint8_t hw_cfg_get_rpt_wgt_reuse(const Kesu_HW_Config_V6 *cfg) { return (uint8_t)rd(cfg, KESU_CFG_rpt_wgt_reuse); }

// At the end of a repeat list this also raises the repeat lock, whichever way reuse is set.
// Nothing here clears the lock.
void hw_cfg_set_rpt_wgt_reuse(hw_cfg_t cfg, uint8_t reuse) {
    wr(cfg, KESU_CFG_rpt_wgt_reuse, reuse & 1u);
    if (rd(cfg, KESU_CFG_rpt_list_end)) wr(cfg, KESU_CFG_rpt_ARB_lock_en, 1);
}

// The list flags count only while the node repeats. set_cfg_repeat_job_params leaves them as they
// were for a count of 0, so this reports 0 instead of a stale flag. Either output pointer may be
// null.
void hw_cfg_get_repeat_start_end_params(const Kesu_HW_Config_V6 *cfg, uint8_t *start, uint8_t *end) {
    const bool repeated = rd(cfg, KESU_CFG_job_rpt_cnt) != 0;
    if (start) *start = repeated ? (uint8_t)rd(cfg, KESU_CFG_rpt_list_start) : 0;
    if (end) *end = repeated ? (uint8_t)rd(cfg, KESU_CFG_rpt_list_end) : 0;
}

// Increments are kept in 16-byte units, so a stored 3 reads as 48 bytes. Bias and coprocessor
// increments use 32-byte units instead.
uint32_t hw_cfg_get_in_addr_incr(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_inp_addr_incr) * 16u; }
uint32_t hw_cfg_get_out_addr_incr(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_out_addr_incr) * 16u; }
uint32_t hw_cfg_get_wgt_addr_incr(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_wgt_addr_incr) * 16u; }

HAL_RESULT hw_cfg_set_in_addr_incr(hw_cfg_t cfg, const uint32_t *incr) {
    if (incr == nullptr) return refuse_null("hw_cfg_set_in_addr_incr");
    return set_scaled(cfg, KESU_CFG_inp_addr_incr, *incr, 16, "in_addr_incr");
}
HAL_RESULT hw_cfg_set_out_addr_incr(hw_cfg_t cfg, const uint32_t *incr) {
    if (incr == nullptr) return refuse_null("hw_cfg_set_out_addr_incr");
    return set_scaled(cfg, KESU_CFG_out_addr_incr, *incr, 16, "out_addr_incr");
}
HAL_RESULT hw_cfg_set_wgt_addr_incr(hw_cfg_t cfg, const uint32_t *incr) {
    if (incr == nullptr) return refuse_null("hw_cfg_set_wgt_addr_incr");
    return set_scaled(cfg, KESU_CFG_wgt_addr_incr, *incr, 16, "wgt_addr_incr");
}

uint32_t hw_cfg_get_bias_addr_incr(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_bias_addr_incr) * 32u; }

// The batch-norm increment is stored as a multiple of this one, so changing it also changes what
// hw_cfg_get_bn_addr_incr returns. Set the bias increment first, then the batch-norm one.
HAL_RESULT hw_cfg_set_bias_addr_incr(hw_cfg_t cfg, const uint32_t *incr) {
    if (incr == nullptr) return refuse_null("hw_cfg_set_bias_addr_incr");
    return set_scaled(cfg, KESU_CFG_bias_addr_incr, *incr, 32, "bias_addr_incr");
}

uint32_t hw_cfg_get_coproc_addr_incr(const Kesu_HW_Config_V6 *cfg) {
    return rd(cfg, KESU_CFG_coproc_add_incr) * 32u;
}

HAL_RESULT hw_cfg_set_coproc_addr_incr(hw_cfg_t cfg, uint32_t incr) {
    // Stored in 32-byte units: a multiple of 16 alone would lose its low bit.
    return set_scaled(cfg, KESU_CFG_coproc_add_incr, incr, 32, "coproc_addr_incr");
}

uint32_t hw_cfg_get_bn_addr_incr(const Kesu_HW_Config_V6 *cfg) {
    if (!bn_incr_applies(cfg)) return 0;
    // Inverse of bn_scale_code, indexed by the stored code: with a bias increment of 64, code 3
    // gives 256.
    static const uint32_t times[4] = {0, 1, 2, 4};
    return hw_cfg_get_bias_addr_incr(cfg) * times[rd(cfg, KESU_CFG_BNAddr_increment_bias_incr_scale)];
}

HAL_RESULT hw_cfg_set_bn_addr_incr(hw_cfg_t cfg, const uint32_t *incr) {
    if (incr == nullptr) return refuse_null("hw_cfg_set_bn_addr_incr");
    // When the increment does not apply, the request is dropped and still reported as a success.
    if (!bn_incr_applies(cfg)) return HAL_SUCCESS;
    uint32_t bias_field = 0, code = 0;
    // Encodes against the bias increment already in the record. If that is 0, the bias field
    // itself takes the value, and a later call is measured against it: after storing 96, a request
    // for 64 is refused because 64 is not 0, 1, 2 or 4 times 96.
    const HAL_RESULT r = encode_bias_bn_incr(hw_cfg_get_bias_addr_incr(cfg), *incr, &bias_field, &code);
    if (r != HAL_SUCCESS) return r;
    wr(cfg, KESU_CFG_bias_addr_incr, bias_field);
    wr(cfg, KESU_CFG_BNAddr_increment_bias_incr_scale, code);
    return HAL_SUCCESS;
}

HAL_RESULT set_cfg_repeat_job_params(hw_cfg_t cfg, uint32_t rpt_cnt, uint32_t in_incr, uint32_t wgt_incr,
                                     uint32_t out_incr, uint32_t bias_incr, uint32_t bn_incr, uint8_t is_start,
                                     uint8_t is_end) {
    // An increment that does not apply must not cause a refusal over its unit or ratio, so it is
    // zeroed before the checks.
    if (!bn_incr_applies(cfg)) bn_incr = 0;
    // Check everything first so that a refusal leaves the record as it was.
    if (!kesu_cfg_field_fits(KESU_CFG_job_rpt_cnt, rpt_cnt)) return refuse_range("job_rpt_cnt", rpt_cnt, KESU_CFG_job_rpt_cnt);
    const struct {
        uint32_t bytes;
        kesu_cfg_field f;
        const char *what;
    } incrs[3] = {{in_incr, KESU_CFG_inp_addr_incr, "in_addr_incr"},
                  {wgt_incr, KESU_CFG_wgt_addr_incr, "wgt_addr_incr"},
                  {out_incr, KESU_CFG_out_addr_incr, "out_addr_incr"}};
    for (const auto &i : incrs) {
        // The unit is tested before the range, since the division would hide a remainder: 40 bytes
        // is refused, 48 is stored as 3.
        if (i.bytes % 16u != 0) return refuse_unit(i.what, 16);
        if (!kesu_cfg_field_fits(i.f, i.bytes / 16u)) return refuse_range(i.what, i.bytes / 16u, i.f);
    }
    uint32_t bias_field = 0, code = 0;
    const HAL_RESULT r = encode_bias_bn_incr(bias_incr, bn_incr, &bias_field, &code);
    if (r != HAL_SUCCESS) return r;

    // From here on nothing can be refused, because every value was checked above.
    wr(cfg, KESU_CFG_job_rpt_cnt, rpt_cnt);
    for (const auto &i : incrs) wr(cfg, i.f, i.bytes / 16u);
    wr(cfg, KESU_CFG_bias_addr_incr, bias_field);
    wr(cfg, KESU_CFG_BNAddr_increment_bias_incr_scale, code);
    if (rpt_cnt != 0) {
        wr(cfg, KESU_CFG_rpt_list_start, is_start & 1u);
        wr(cfg, KESU_CFG_rpt_list_end, is_end & 1u);
    }
    // Comes last so that the reset works on a record that already holds the new count and list
    // flags.
    hw_cfg_reset_rpt_arb_lock(cfg);
    return HAL_SUCCESS;
}
