// Sanity check of the repeat lists of a job's node chain, run before the
// chain is translated.
#include "kesu_client_interface.h"
#include "kesu_client_internal.h"

namespace {

uint32_t get(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }

}  // namespace

// Walks the chain once, treating a run of nodes with the same non-zero repeat count as one list.
// With counts 0,3,3,0 the list covers nodes 1 and 2: node 1 needs the start bit and node 2 the end
// bit. That chain passes only if full offload is set at node 0 or 1.
int kesu_debug_job_sanity_check(kesu_config_virt_addr_info_t *head)
{
    KESU_CLIENT_ENSURE(head != nullptr, 0, "NULL cfg ptr");
    int first_full_offload = -1;
    int first_list_start = -1;
    int num_lists = 0;
    int n = 0;
    for (const kesu_config_virt_addr_info_t *rec = head; rec != nullptr; rec = rec->next_virt_addr_info_ptr, n++) {
        KESU_CLIENT_ENSURE(n != (int)KESU_MAX_CHAIN_NODES, 0, "ERR: node chain longer than %u nodes",
                           KESU_MAX_CHAIN_NODES);
        const Kesu_HW_Config_V6 *cfg = rec->config_ptr;
        // A record without a configuration ends the chain early, and what was checked so far
        // counts as a pass.
        if (cfg == nullptr) return 1;
        if (first_full_offload < 0 && get(cfg, KESU_CFG_full_offload)) first_full_offload = n;

        const uint32_t rpt = get(cfg, KESU_CFG_job_rpt_cnt);
        if (rpt == 0) continue;
        const kesu_config_virt_addr_info_t *next = rec->next_virt_addr_info_ptr;
        const Kesu_HW_Config_V6 *next_cfg = next != nullptr ? next->config_ptr : nullptr;
        const bool last = next_cfg == nullptr;
        // A following count of 0 also differs, so it closes the list too.
        const bool next_differs = !last && get(next_cfg, KESU_CFG_job_rpt_cnt) != rpt;

        if (first_list_start < 0) {
            KESU_CLIENT_ENSURE(get(cfg, KESU_CFG_rpt_list_start), 0, "ERR: rpt ll start bit improper set, node[%i]\n",
                               n);
            first_list_start = n;
        }
        if (last || next_differs) {
            KESU_CLIENT_ENSURE(get(cfg, KESU_CFG_rpt_list_end), 0, "ERR: rpt ll end bit improper set, node[%i]\n", n);
            num_lists++;
        }
        // Full offload may begin at the first list's first node but not later: counts 3,3 with the
        // bit first set on node 1 fail there, as 0 < 1.
        KESU_CLIENT_ENSURE(first_full_offload < 0 || first_list_start >= first_full_offload, 0,
                           "ERR: full offload set after 1st rpt node, node[%i]\n", n);
        if (first_full_offload < 0) {
            KESU_CLIENT_ENSURE(!get(cfg, KESU_CFG_rpt_wgt_reuse), 0,
                               "ERR: hw limit violation case 1 [full offload unset w/ rpt wgt reuse]");
            KESU_CLIENT_ENSURE(num_lists <= 1, 0, "ERR: hw limit violation case 2 [multi rpt LLs]");
            if (last) return 1;
            // Without full offload the list must run to the end of the chain.
            KESU_CLIENT_ENSURE(!next_differs, 0, "ERR: hw limit violation case 3 [rpt ll in middle of parental list]");
        }
    }
    return 1;
}
