// Bytes one node moves per memory type (the byte counter of kesu_hal_jobs.h).
#include "kesu_hal_jobs.h"
#include "kesu_hal_log.h"
#include "kesu_hw_cfg_rules.h"

namespace {

// Memory type (0 DDR, 1 TCM) of the op's buffer at mem_types bit `bit`.
uint32_t mem_type_of(uint8_t mem_types, uint32_t bit)
{
    return (mem_types >> bit) & 1u;
}

enum : uint32_t { MEM_BIT_IN = 0, MEM_BIT_WGT = 1, MEM_BIT_OUT = 2, MEM_BIT_OFFSET = 3, MEM_BIT_PP = 4 };

}  // namespace

// Adds to the entries of BW and never clears them, so one array can sum several nodes and must
// hold valid counts on entry.
HAL_RESULT kesu_hal_get_bw_mem_types(const kesu_config_virt_addr_info_t *p_virt_addrs, uint8_t mem_types,
                                     uint64_t BW[TOTAL_MEM_TYPES], uint8_t loopback_en)
{
    KESU_HAL_ENSURE(p_virt_addrs != nullptr && p_virt_addrs->config_ptr != nullptr && BW != nullptr, HAL_FAIL,
                    "kesu_hal_get_bw(): missing node record");
    const Kesu_HW_Config_V6 *cfg = p_virt_addrs->config_ptr;
    // The repeat field counts the runs after the first: a field of 3 gives reps = 4, a field of 0
    // one run.
    const uint64_t reps = static_cast<uint64_t>(hw_cfg_get_repeat_cnt(cfg)) + 1;
    BW[mem_type_of(mem_types, MEM_BIT_IN)] += hw_cfg_get_input_size(cfg) * reps;
    const bool output_written = kesu_cfg_field_get_bits(cfg, KESU_CFG_output_en) != 0;
    // Output bytes are left out only when the caller passes loopback_en and the node has output_en
    // at 0; either alone still counts them.
    if (!(loopback_en != 0 && !output_written)) {
        BW[mem_type_of(mem_types, MEM_BIT_OUT)] += hw_cfg_get_output_size(cfg) * reps;
    }
    const uint64_t wgt = hw_cfg_get_weight_size(cfg);
    const uint64_t bias = hw_cfg_get_bias_size(cfg);
    const uint64_t bn = hw_cfg_get_bn_size(cfg);
    // Loads of the weights over all runs. With reps = 4 and both reuse fields 0 it is 1 + 3 = 4;
    // rpt_wgt_reuse alone leaves 1, reuse_wgts alone leaves 3, both leave 0.
    uint64_t loads = 0;
    if (kesu_cfg_field_get_bits(cfg, KESU_CFG_reuse_wgts) == 0) {
        loads += 1;
    }
    if (kesu_cfg_field_get_bits(cfg, KESU_CFG_rpt_wgt_reuse) == 0) {
        loads += reps - 1;
    }
    BW[mem_type_of(mem_types, MEM_BIT_WGT)] += wgt * loads;
    BW[mem_type_of(mem_types, MEM_BIT_OFFSET)] += bias * loads;
    BW[mem_type_of(mem_types, MEM_BIT_PP)] += bn * loads;
    return HAL_SUCCESS;
}
