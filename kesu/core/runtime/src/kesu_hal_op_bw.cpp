// Bytes moved per memory type by the nodes of an op of the offline path (see
// kesu_hal_bw.h); each node is counted by the common byte counter.
#include "kesu_hal_bw.h"

#include "kesu_hal_log.h"
#include "kesu_hw_cfg_rules.h"

// Totals an op's memory traffic in one walk, in which kesu_hal_op_calc_bw clears the result, steps
// through the job sets and passes each hardware node to kesu_hal_get_bw, which supplies the op's
// memory types to the shared counter.
HAL_RESULT kesu_hal_get_bw(const kesu_config_virt_addr_info_t *p_virt_addrs, const kesu_hal_client_op_list *op_list,
                           uint64_t BW[TOTAL_MEM_TYPES], uint8_t loopback_en)
{
    KESU_HAL_ENSURE(op_list != nullptr, HAL_FAIL, "kesu_hal_get_bw(): missing node record");
    return kesu_hal_get_bw_mem_types(p_virt_addrs, op_list->mem_types, BW, loopback_en);
}

HAL_RESULT kesu_hal_op_calc_bw(const kesu_hal_client_op_list *halh, uint64_t BW[TOTAL_MEM_TYPES])
{
    KESU_HAL_ENSURE(halh != nullptr && BW != nullptr, HAL_FAIL, "kesu_hal_op_calc_bw(): invalid op or result");
    for (uint32_t i = 0; i < TOTAL_MEM_TYPES; ++i) {
        BW[i] = 0;
    }
    // Caps the walk at the op's own node count even if the sets hold more: with num_jobs 5 and
    // sets of 3 and 4 nodes, the second set gives only 2. Software sets use up this count too.
    uint32_t left = halh->num_jobs;
    for (const kesu_hal_job_set_t *set = halh->job_set; set != nullptr && left > 0; set = set->next) {
        const uint32_t in_set = set->num_jobs < left ? set->num_jobs : left;
        left -= in_set;
        if (set->job_list_type != 0) {
            continue;  // software job lists move no accelerator bytes
        }
        const kesu_config_virt_addr_info_t *node = set->virt_addrs;
        for (uint32_t n = 0; n < in_set; ++n, node = node->next_virt_addr_info_ptr) {
            KESU_HAL_ENSURE(node != nullptr, HAL_FAIL,
                            "kesu_hal_op_calc_bw(): per-node record %u of layer %u is missing", n,
                            static_cast<unsigned>(halh->layer_index));
            // A node without a configuration is counted as not looped back.
            const uint8_t loopback =
                static_cast<uint8_t>(node->config_ptr == nullptr
                                         ? 0
                                         : kesu_cfg_field_get_bits(node->config_ptr, KESU_CFG_loopback_en));
            // BW is complete only on HAL_SUCCESS; an error returns at once and leaves it partly
            // filled.
            const HAL_RESULT r = kesu_hal_get_bw(node, halh, BW, loopback);
            if (r != HAL_SUCCESS) {
                return r;
            }
        }
    }
    return HAL_SUCCESS;
}
