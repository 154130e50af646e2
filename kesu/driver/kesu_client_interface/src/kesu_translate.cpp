// Client-side translation of a job's chain of node configurations: every
// buffer address of the per-node records becomes its physical form in the
// node, the configurations are chained physically, the last node is marked
// for completion, and every node is flushed from the cache.
#include "kesu_client_interface.h"
#include "kesu_client_internal.h"
#include "kesu_driver_platform.h"

namespace {

// The fields that take one physical address: main field (address / unit),
// address-space bits 32-33 and bits 34-35.
struct AddrFields {
    kesu_cfg_field addr;
    kesu_cfg_field csid;
    kesu_cfg_field csid_upper;
    // Bytes per count of the main field. rewrite() also uses it as the required alignment, so the
    // division in set_addr leaves no remainder.
    uint32_t unit;
};
constexpr AddrFields kInput = {KESU_CFG_inputAddr, KESU_CFG_in_csid, KESU_CFG_act_csid_upper, 16};
constexpr AddrFields kOutput = {KESU_CFG_outputAddr, KESU_CFG_out_csid, KESU_CFG_out_csid_upper, 16};
constexpr AddrFields kWeight = {KESU_CFG_weightAddr, KESU_CFG_wgt_csid, KESU_CFG_wgt_csid_upper, 16};
constexpr AddrFields kBias = {KESU_CFG_biasAddr, KESU_CFG_bias_csid, KESU_CFG_bias_csid_upper, 32};
constexpr AddrFields kCoproc = {KESU_CFG_jobCompCoProcTcmAddr, KESU_CFG_coproc_csid, KESU_CFG_coproc_csid_upper, 32};
constexpr AddrFields kNextCfg = {KESU_CFG_nextCfgPtr, KESU_CFG_nextCfgPtr_csid, KESU_CFG_nextCfgPtr_csid_upper, 64};

// Splits address bits 32-35 over two 2-bit fields. For pa 0x740000040, pa >> 32 is 7, so csid gets
// 3 and csid_upper gets 1.
void set_csid(Kesu_HW_Config_V6 *cfg, const AddrFields &f, uint64_t pa)
{
    kesu_cfg_field_set(cfg, f.csid, (int64_t)((pa >> 32) & 3u));
    kesu_cfg_field_set(cfg, f.csid_upper, (int64_t)((pa >> 34) & 3u));
}

void set_addr(Kesu_HW_Config_V6 *cfg, const AddrFields &f, uint64_t pa)
{
    // The cast drops bits 32 and up, which set_csid stores separately. For pa 0x740000040 and unit
    // 16 the field gets 0x40000040 / 16 = 0x4000004.
    kesu_cfg_field_set(cfg, f.addr, (int64_t)((uint32_t)pa / f.unit));
    set_csid(cfg, f, pa);
}

// Physical address of a buffer or configuration of the caller: 0 when it has
// none, is misaligned or lies outside the caller's registered buffers.
uint64_t translate(uintptr_t va, uint32_t alignment)
{
    if (va == 0) return 0;
    const uint64_t pa = kesu_translate_va_to_pa(va, alignment);
    KESU_CLIENT_ENSURE(pa == 0 || kesu_client_addr_registered(va), 0,
                       "address 0x%llx lies outside the registered buffers", (unsigned long long)va);
    return pa;
}

uint32_t get(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }

// Rewrites one address of node i from its virtual form `va`, aligned to the
// field's unit. A zero address prints `missing` (with i) when given; an address
// without a physical form prints `invalid` when given. 0, or 1 on refusal.
kesu_sts_t rewrite(Kesu_HW_Config_V6 *cfg, const AddrFields &f, uintptr_t va, uint32_t i, const char *missing,
                   const char *invalid)
{
    // `missing` serves as the format string and receives i, so it needs exactly one %u; `invalid`
    // is printed as plain text. With `missing` null, a zero address passes this line and is
    // refused below, because translate() answers 0 for it.
    KESU_CLIENT_ENSURE(va != 0 || missing == nullptr, kesu_sts_failure, missing, i);
    const uint64_t pa = translate(va, f.unit);
    if (pa == 0) {
        if (invalid != nullptr) KESU_CLIENT_LOG("%s", invalid);
        return kesu_sts_failure;
    }
    set_addr(cfg, f, pa);
    return kesu_sts_success;
}

// Step c: weights, bias and the batch-norm buffer.
kesu_sts_t translate_params(Kesu_HW_Config_V6 *cfg, const kesu_config_virt_addr_info_t *rec)
{
    // A node that reuses weights takes nothing from the record here: its weight, bias and
    // batch-norm addresses are ignored, and only the bias field is cleared.
    if (get(cfg, KESU_CFG_reuse_wgts)) {
        kesu_cfg_field_set(cfg, KESU_CFG_biasAddr, 0);
        return kesu_sts_success;
    }
    if (get(cfg, KESU_CFG_elementwise_const_enable) || rec->weightAddr == 0) {
        kesu_cfg_field_set(cfg, KESU_CFG_biasAddr, 0);
    } else {
        // Cleared on both branches, so that the value read back further down can come only from
        // the bias rewrite of this call, not from an earlier content of the node.
        kesu_cfg_field_set(cfg, KESU_CFG_biasAddr, 0);
        if (rewrite(cfg, kWeight, rec->weightAddr, 0, nullptr, nullptr) != kesu_sts_success) return kesu_sts_failure;
    }
    // A zero bias address is legal and skipped, whereas a nonzero one without a physical form
    // refuses the node.
    if (rec->biasAddr != 0 && rewrite(cfg, kBias, rec->biasAddr, 0, nullptr, nullptr) != kesu_sts_success)
        return kesu_sts_failure;
    const uint32_t bn_mode = get(cfg, KESU_CFG_BN_Scaling_mode);
    const uint32_t actv = get(cfg, KESU_CFG_actv_sel);
    // Modes 1 and 3 need the buffer whatever the activation; mode 0 needs it only for the two
    // PRELU kinds. Mode 2 returns here without reading batchNormParamAddr.
    const bool bn = bn_mode == 1 || bn_mode == 3 || (bn_mode == 0 && (actv == PRELU || actv == PROG_PRELU));
    if (!bn) return kesu_sts_success;
    const uint64_t pa = translate(rec->batchNormParamAddr, 32);
    KESU_CLIENT_ENSURE(pa != 0, kesu_sts_failure, "BN pa not valid");
    // The buffer's bits 32-35 go into the bias's csid fields, replacing what a bias rewrite has
    // just put there.
    set_csid(cfg, kBias, pa);
    const uint32_t bias_units = get(cfg, KESU_CFG_biasAddr);
    if (bias_units != 0) {
        // The scales lie at a signed 24-bit distance from the bias, in 32-byte units.
        const int64_t offset = (int64_t)((uint32_t)pa / 32) - (int64_t)bias_units;
        // The distance may be negative: a bias at low address 0x10000 is 2048 units and scales at
        // 0x8000 are 1024, giving -1024. A distance too large for the field is refused here
        // instead of being stored truncated.
        KESU_CLIENT_ENSURE(kesu_cfg_field_fits(KESU_CFG_scaleBufOffset, offset), kesu_sts_failure, "BN pa not valid");
        kesu_cfg_field_set(cfg, KESU_CFG_scaleBufOffset, offset);
    } else {
        // Without a bias, the buffer itself becomes the base address, at distance 0.
        kesu_cfg_field_set(cfg, KESU_CFG_scaleBufOffset, 0);
        kesu_cfg_field_set(cfg, KESU_CFG_biasAddr, (int64_t)((uint32_t)pa / 32));
    }
    return kesu_sts_success;
}

}  // namespace

kesu_sts_t kesu_translate(kesu_ptr h, kesu_cmd_translate_config_t *cmd)
{
    if (cmd == nullptr) return kesu_sts_invalid_value;
    uint32_t sched = 0;
    // Fetched before anything is written, so a failed query leaves both the command and the nodes
    // unchanged.
    if (kesu_get_scheduling_mode(h, &sched) != kesu_sts_success) return kesu_sts_failure;

    kesu_config_virt_addr_info_t *head = cmd->virt_addr_info_head_ptr;
    const uint64_t head_pa = head != nullptr ? translate((uintptr_t)head->config_ptr, 64) : 0;
    KESU_CLIENT_ENSURE(head_pa != 0, kesu_sts_failure, "ps not valid");
    // Dividing by 16 lets a 36-bit address fit one 32-bit word, so no csid fields are needed:
    // 0x740000040 becomes 0x74000004.
    cmd->kesu_config_head_phys_addr = (uint32_t)(head_pa / 16);
    if (!kesu_debug_job_sanity_check(head)) return kesu_sts_failure;

    const uint32_t mode = cmd->kesu_job_translate_mode;
    KESU_CLIENT_ENSURE(mode <= Kesu_JOB_TRANSLATE_MODE_PARTIAL, kesu_sts_failure, "Invalid translate mode: %u \n\n",
                       mode);
    const bool partial = mode == Kesu_JOB_TRANSLATE_MODE_PARTIAL;
    // A count of 0 could not match i + 1 at the end of the loop, so a partial run would go through
    // the whole chain.
    KESU_CLIENT_ENSURE(!partial || cmd->num_nodes != 0, kesu_sts_failure,
                       "Invalid num of nodes for partial translate mode\n");

    // Number of consecutive loopback nodes up to and including the current one; it decides which
    // nodes get an input address.
    uint32_t loopback_run = 0;
    bool hw_marked = false;
    uint32_t i = 0;
    // A refusal partway does not undo the nodes already rewritten. Addresses are read from the
    // records, not from the nodes, so a repeated translation starts from the same virtual
    // addresses.
    for (kesu_config_virt_addr_info_t *rec = head; rec != nullptr; rec = rec->next_virt_addr_info_ptr, i++) {
        // Tested before the node is touched: a chain of exactly KESU_MAX_CHAIN_NODES passes and
        // one more record is refused. This also ends a list that loops back on itself.
        KESU_CLIENT_ENSURE(i != KESU_MAX_CHAIN_NODES, kesu_sts_failure, "node chain longer than %u nodes",
                           KESU_MAX_CHAIN_NODES);
        Kesu_HW_Config_V6 *cfg = rec->config_ptr;
        KESU_CLIENT_ENSURE(cfg != nullptr, kesu_sts_failure, "[%u] cfg ptr is NULL", i);
        const kesu_config_virt_addr_info_t *next = rec->next_virt_addr_info_ptr;
        const bool loopback = get(cfg, KESU_CFG_loopback_en);

        bool rewrite_input;
        // Only the first loopback node of a run gets an input address, and the ordinary node that
        // ends the run gets none. For ordinary, loopback, loopback, ordinary, ordinary the inputs
        // rewritten are those of nodes 0, 1 and 4.
        if (loopback) {
            loopback_run++;
            rewrite_input = loopback_run == 1;
        } else {
            rewrite_input = loopback_run == 0;
            loopback_run = 0;
        }
        if (rewrite_input && rewrite(cfg, kInput, rec->inputAddr, i, "[%u] input virtaddr 0x0 is 0\n",
                                     "Input pa invalid") != kesu_sts_success)
            return kesu_sts_failure;
        // A loopback node needs an output address only when its output is enabled; every ordinary
        // node must have one.
        if ((!loopback || get(cfg, KESU_CFG_output_en)) &&
            rewrite(cfg, kOutput, rec->outputAddr, i, "[%u]output va==0\n", "Output pa invalid") != kesu_sts_success)
            return kesu_sts_failure;
        if (translate_params(cfg, rec) != kesu_sts_success) return kesu_sts_failure;
        if (get(cfg, KESU_CFG_jobCompCoProcWrEnable) &&
            rewrite(cfg, kCoproc, rec->coprocWrAddr, i, "[%u]CoProc write va==0\n", "CoProc write pa invalid") !=
                kesu_sts_success)
            return kesu_sts_failure;
        // The link is written even for the node at which a partial run stops, provided the list
        // goes on. The last record's link fields are left untouched.
        if (next != nullptr) {
            if (rewrite(cfg, kNextCfg, (uintptr_t)next->config_ptr, i, nullptr, "Next CFG ptr pa invalid") !=
                kesu_sts_success)
                return kesu_sts_failure;
            kesu_cfg_field_set(cfg, KESU_CFG_CFG_access_lsid, 1);
        }
        kesu_cfg_field_set(cfg, KESU_CFG_data_access_LSID, 1);

        // True only at the real end of the list, not where a partial run stops early.
        const bool last = next == nullptr;
        if (sched == KESU_SCHEDULING_MODE_SW) {
            // Under software scheduling a partial run marks no node and leaves cmd->job_id as the
            // caller set it.
            if (!partial && last) {
                cmd->job_id = get(cfg, KESU_CFG_nodeID);
                kesu_cfg_field_set(cfg, KESU_CFG_IRQ_enable, 1);
            }
        } else if (sched == KESU_SCHEDULING_MODE_HW && !hw_marked) {
            // Under hardware scheduling the first full_offload node is marked, and hw_marked keeps
            // later nodes from replacing its job_id. Without such a node the last one supplies the
            // job_id, but raises the interrupt only if its job_rpt_cnt is 0.
            if (get(cfg, KESU_CFG_full_offload)) {
                kesu_cfg_field_set(cfg, KESU_CFG_IRQ_enable, 1);
                cmd->job_id = get(cfg, KESU_CFG_nodeID);
                hw_marked = true;
            } else if (last) {
                kesu_cfg_field_set(cfg, KESU_CFG_IRQ_enable, get(cfg, KESU_CFG_job_rpt_cnt) == 0 ? 1 : 0);
                cmd->job_id = get(cfg, KESU_CFG_nodeID);
                hw_marked = true;
            }
        }

        // Must stay after every field write to this node, since a later write could remain in the
        // cache where the hardware does not see it.
        if (kesu_flush_hw_cfg(cfg) != kesu_sts_success) return kesu_sts_failure;
        // num_nodes counts nodes while i starts at 0: with num_nodes 3 the loop stops after i = 2.
        if (partial && i + 1 == cmd->num_nodes) break;
    }
    // The chain is the client's: the cores confine its jobs to the client's
    // registered memory.
    kesu_platform_mem_guard_claim_chain((uint64_t)(uintptr_t)h, head_pa);
    return kesu_sts_success;
}
