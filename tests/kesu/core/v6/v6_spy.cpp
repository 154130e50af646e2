// The spy configurator: sizes and builds ops of the shape the plan describes.
#include "v6_fixture.h"

namespace hal_legacy::v6_test {

// Replaces the real configurators with three spies that count their calls, note the tensors they
// were given and follow one shared plan. The plan is a single static object, so what a test sets
// there steers the next sizing, init and completion calls, and what they saw is read back from it.
// Sizing adds up the memory the plan needs, init carves that memory into configurations, records
// and job sets and links them, and completion writes the final tensor addresses into the op entry
// that init made. They must run in that order with an unchanged plan, because init recounts the
// nodes that sizing paid for.
SpyPlan &plan() {
    static SpyPlan p;
    return p;
}

namespace {

// Counts hardware nodes only. A set beyond the end of the software flags counts as hardware: sets
// {1, 1, 1} with flags {false, false, true} give 2.
uint32_t total_nodes() {
    uint32_t n = 0;
    for (size_t i = 0; i < plan().sets.size(); i++)
        if (i >= plan().software.size() || !plan().software[i]) n += plan().sets[i];
    return n;
}

bool is_sw(size_t i) { return i < plan().software.size() && plan().software[i]; }

HAL_RESULT spy_get_req(void *layer, KESU_HAL_LAYER_TYPE, kesu_hal_op_req *req) {
    SpyPlan &p = plan();
    p.get_req_calls++;
    auto *base = static_cast<kesu_hal_base_layer_t *>(layer);
    p.seen_in = base->in_tensor;
    p.seen_wgt = base->weight_tensor;
    // One slot per core, so sizing for core 1 does not overwrite the flags seen for the other.
    p.seen_flags[base->flags.core_selection == KESU_CORE_1 ? 1 : 0] = base->flags;
    const uint32_t n = total_nodes(), s = (uint32_t)p.sets.size();
    req->cfg_mem_size += n * KESU_HW_CFG_SIZE;
    // With 3 nodes and a last repeat of 2, 96 bytes round up to 128 and the repeats add 64, giving
    // 192. Init then takes 32 + 32 + 96 = 160 of them.
    if (req->alloc_coproc_mem) req->coproc_mem_size += (n * 32 + 63) / 64 * 64 + 32 * p.last_repeat;
    req->static_mem_size += req->cfg_mem_size + req->coproc_mem_size + s * (uint32_t)sizeof(kesu_hal_job_set_t) +
                            (uint32_t)sizeof(kesu_hal_client_op_list_legacy) +
                            n * (uint32_t)sizeof(kesu_config_virt_addr_info_t) + 64;
    req->process_scratch_size = p.scratch;
    // The static total was summed above, so the extra must be added to it as well as to the
    // configuration size it contains.
    if (base->flags.core_selection == KESU_CORE_1) {
        req->static_mem_size += p.big_core_extra;
        req->cfg_mem_size += p.big_core_extra;
        req->async_handling_required = 1;
    }
    kesu_hal_ubuf_sb_get_mem(base, req, p.last_repeat != 0);
    return p.get_req_result;
}

HAL_RESULT spy_init(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE type, void *static_mem, kesu_hal_op_req *req,
                    kesu_hal_op_kesu_info *) {
    SpyPlan &p = plan();
    p.init_calls++;
    // A planned failure returns before any memory is written, but the call has been counted.
    if (p.init_result != HAL_SUCCESS) return p.init_result;
    auto *base = static_cast<kesu_hal_base_layer_t *>(layer);
    Kesu_HAL_SimpleMemMgr cfg_smm, cp_smm, rec_smm;
    if (kesu_hal_static_mem_regions(static_mem, req, &cfg_smm, &cp_smm, &rec_smm) != HAL_SUCCESS) return HAL_FAIL;
    uint32_t in = 0, out = 0;
    accmem_to_addr32(base->in_tensor->data, &in);
    accmem_to_addr32(base->out_tensor->data, &out);
    kesu_hal_job_set_t *prev_set = nullptr;
    kesu_config_virt_addr_info_t *prev_rec = nullptr;
    const uint32_t n_total = total_nodes();
    uint32_t node = 0, jobs = 0;
    for (size_t si = 0; si < p.sets.size(); si++) {
        auto *set = kesu_hal_smm_new<kesu_hal_job_set_t>(&rec_smm);
        if (set == nullptr) return HAL_FAIL;
        std::memset(set, 0, sizeof(*set));
        set->num_jobs = p.sets[si];
        // Software sets count as jobs too, though they take no configuration or record.
        jobs += p.sets[si];
        if (is_sw(si)) {
            set->job_list_type = 1;
            set->sw_job_list = p.sw_list;
        } else {
            // Reset for each set, so configurations link only within their set, while the records
            // link on across sets.
            Kesu_HW_Config_V6 *prev_cfg = nullptr;
            for (uint32_t i = 0; i < p.sets[si]; i++, node++) {
                auto *cfg = static_cast<Kesu_HW_Config_V6 *>(kesu_hal_smm_malloc_algn(&cfg_smm, KESU_HW_CFG_SIZE, 64));
                auto *rec = kesu_hal_smm_new<kesu_config_virt_addr_info_t>(&rec_smm);
                if (cfg == nullptr || rec == nullptr) return HAL_FAIL;
                kesu_hw_cfg_init(cfg, 1);
                hw_cfg_set_op_type(cfg, p.node_op);
                // Only the last hardware node of the whole op repeats, which is why sizing adds
                // the repeat bytes once.
                if (node + 1 == n_total && p.last_repeat) {
                    uint8_t c = p.last_repeat;
                    hw_cfg_set_repeat_cnt(cfg, &c);
                }
                std::memset(rec, 0, sizeof(*rec));
                rec->config_ptr = cfg;
                rec->inputAddr = in;
                rec->outputAddr = out;
                rec->config_repeat_cnt = hw_cfg_get_repeat_cnt(cfg);
                if (req->alloc_coproc_mem) {
                    const uint32_t bytes = 32u * (1u + rec->config_repeat_cnt);
                    void *pk = kesu_hal_smm_malloc_algn(&cp_smm, bytes, 32);
                    if (pk == nullptr) return HAL_FAIL;
                    hw_cfg_set_coproc_addr(cfg, reinterpret_cast<uintptr_t>(pk));
                    rec->coprocWrAddr = (uint32_t)reinterpret_cast<uintptr_t>(pk);
                }
                if (prev_cfg) {
                    const uint64_t next = reinterpret_cast<uintptr_t>(cfg);
                    hw_cfg_set_nextCfg(prev_cfg, &next, 0);
                } else {
                    set->virt_addrs = rec;
                    // The list head is stored in units of 64 bytes, exact because configurations
                    // are allocated on that alignment: address 0x1000 becomes 0x40.
                    set->job_list = (uint32_t)(reinterpret_cast<uintptr_t>(cfg) / 64);
                }
                if (prev_rec) prev_rec->next_virt_addr_info_ptr = rec;
                prev_rec = rec;
                prev_cfg = cfg;
            }
            // Relies on a hardware set holding at least one node.
            hw_cfg_set_last_node(prev_cfg, 1);
        }
        if (prev_set) prev_set->next = set; else op->job_set = set;
        prev_set = set;
    }
    // Lets a test make init fail by asking the record region for more than it has left.
    if (p.overrun_records && kesu_hal_smm_malloc_algn(&rec_smm, 4096, 8) == nullptr) return HAL_FAIL;
    auto *e = kesu_hal_smm_new<kesu_hal_client_op_list_legacy>(&rec_smm);
    if (e == nullptr) return HAL_FAIL;
    std::memset(e, 0, sizeof(*e));
    e->layer_type = (uint8_t)type;
    e->num_jobs = (uint16_t)jobs;
    e->in_tensor_data = in;
    e->out_tensor_data = out;
    op->op_list = e;
    op->num_job_sets = (uint16_t)p.sets.size();
    op->process_scratch_mem_size = p.scratch;
    return HAL_SUCCESS;
}

HAL_RESULT spy_complete(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE, kesu_hal_op_req *, void *) {
    SpyPlan &p = plan();
    p.complete_calls++;
    auto *base = static_cast<kesu_hal_base_layer_t *>(layer);
    // Noted before the planned failure returns, so a test can check the tensors either way.
    p.seen_in = base->in_tensor;
    p.seen_wgt = base->weight_tensor;
    if (p.complete_result != HAL_SUCCESS) return p.complete_result;
    kesu_hal_client_op_list_legacy *e = op->op_list;
    accmem_to_addr32(base->in_tensor->data, &e->in_tensor_data);
    accmem_to_addr32(base->out_tensor->data, &e->out_tensor_data);
    if (base->weight_tensor) accmem_to_addr32(base->weight_tensor->data, &e->wgt_tensor_data);
    return HAL_SUCCESS;
}

}  // namespace

// Starts from a copy of the default table, so types not listed keep their real configurators. An
// empty list means every type.
kesu_hal_legacy_dispatch_t spy_table(std::vector<uint32_t> types) {
    kesu_hal_legacy_dispatch_t t = *kesu_hal_legacy_default_table();
    if (types.empty())
        for (uint32_t i = 0; i < KESU_HAL_TYPE_MAX; i++) types.push_back(i);
    for (uint32_t i : types) {
        t.rows[i].get_req = spy_get_req;
        t.rows[i].init = spy_init;
        t.rows[i].init_complete = spy_complete;
    }
    return t;
}

}  // namespace hal_legacy::v6_test
