// Shared helpers of the online-configured HAL: the accelerator core
// information, the op-wide settings written after a configurator ran, job-set
// views and walks, and translation for the driver.
#include <cstring>

#include "kesu_hal_legacy_conv.h"
#include "kesu_hal_legacy_internal.h"
#include "kesu_hw_cfg_intf.h"

namespace hal_legacy {
namespace {

// Process-wide record, zeroed until kesu_hal_update_core_type_info fills it. The lookups below
// refuse to answer while is_mac_count_queried is zero.
kesu_hal_core_type_legacy_info g_core_info{};

// Returns false and leaves *type untouched for an unknown MAC count, which the caller turns into a
// failure.
bool core_type_from_mac(uint32_t mac, kesu_hal_core_type *type) {
    switch (mac) {
    case KESU_CORE_SMALL_MAC: *type = KESU_CORE_SMALL; return true;
    case KESU_CORE_MID_MAC: *type = KESU_CORE_MID; return true;
    case KESU_CORE_BIG_MAC: *type = KESU_CORE_BIG; return true;
    default: return false;
    }
}

// Core 1 is chosen only with hard affinity, bit 1 of the selection set and two cores present. A
// hard selection of 2 or 3 gives core 1 on a two-core device; a selection of 1, or any other
// affinity, gives core 0.
bool use_core1(uint8_t affinity, uint8_t core_selection) {
    return affinity == KESU_CORE_HARD_AFFINITY && (core_selection & 2u) != 0 && g_core_info.num_cores == 2;
}

}  // namespace

// ---- Core information ---------------------------------------------------------------

const kesu_hal_core_type_legacy_info *kesu_hal_core_info_legacy(void) { return &g_core_info; }

// Clears the queried flag with the rest, so the next update asks the driver again.
void kesu_hal_core_info_forget_for_test(void) { g_core_info = kesu_hal_core_type_legacy_info{}; }

// Queries the driver once and returns at once on later calls. After a failure the record still
// counts as unqueried, so a later call tries again.
HAL_RESULT kesu_hal_update_core_type_info(::kesu_ptr kesu_ptr) {
    if (g_core_info.is_mac_count_queried) return HAL_SUCCESS;
    uint32_t count = 0;
    const kesu_sts_t sts = kesu_get_core_count(kesu_ptr, &count);
    // One or two cores are accepted; the rest of the file distinguishes only core 0 and core 1.
    KESU_HAL_ENSURE(sts == kesu_sts_success && count != 0 && count <= 2, HAL_FAIL,
                    "failed to obtain Kesu Core count. sts 0x%x. Or invalide core count %u\n", (unsigned)sts, count);
    // Filled in a copy: a failure leaves the process-wide record unqueried.
    kesu_hal_core_type_legacy_info info{};
    info.num_cores = (uint8_t)count;
    for (uint32_t core = 0; core < count; core++) {
        kesu_core_info_t ci{};
        // The same structure carries the core index into the query and the results out, so the
        // index must be set before the call.
        kesu_core_info_set(&ci, KESU_CI_CORE_INDEX, core);
        const kesu_sts_t s = kesu_get_core_info(kesu_ptr, &ci);
        KESU_HAL_ENSURE(s == kesu_sts_success, HAL_FAIL, "failed to obtain Kesu Core info core %u sts 0x%x\n", core,
                        (unsigned)s);
        const uint32_t mac = kesu_core_info_get(ci, KESU_CI_MAC_COUNT);
        KESU_HAL_ENSURE(core_type_from_mac(mac, &info.core_type[core]), HAL_FAIL,
                        "Invalid mac count %u reported for core %u\n", mac, core);
        info.sb_size_kb[core] = (uint16_t)kesu_core_info_get(ci, KESU_CI_SB_SIZE_KB);
    }
    // The flag is set in the copy, so data and flag are published together by the assignment
    // below.
    info.is_mac_count_queried = 1;
    g_core_info = info;
    return HAL_SUCCESS;
}

// Needs a successful kesu_hal_update_core_type_info first. Selections that do not clearly name
// core 1 get the type of core 0.
HAL_RESULT kesu_hal_get_core_type(uint8_t affinity, uint8_t core_selection, kesu_hal_core_type *type) {
    KESU_HAL_ENSURE(g_core_info.is_mac_count_queried && type != nullptr, HAL_FAIL,
                    "get_core_type. core info is not updated");
    *type = g_core_info.core_type[use_core1(affinity, core_selection) ? 1 : 0];
    return HAL_SUCCESS;
}

// Uses the same rule as kesu_hal_get_core_type, so the index and the type describe the same core
// for the same arguments.
HAL_RESULT kesu_hal_get_core_id(uint8_t affinity, uint8_t core_selection, uint8_t *core_idx) {
    KESU_HAL_ENSURE(g_core_info.is_mac_count_queried && core_idx != nullptr, HAL_FAIL,
                    "get_core_id. core info is not updated");
    *core_idx = use_core1(affinity, core_selection) ? 1 : 0;
    return HAL_SUCCESS;
}

// Values 8 to 15 share the sizes of 0 to 7: type 13 uses entry 5 and returns 2. Anything above 15
// returns 0, which callers must treat as an invalid type.
uint32_t get_data_type_size_legacy(uint32_t t) {
    static const uint8_t sizes[8] = {1, 1, 1, 1, 2, 2, 2, 4};
    return t > 15 ? 0 : sizes[t & 7u];
}

// ---- Op-wide settings after a configurator ------------------------------------------------

HAL_RESULT kesu_hal_set_scheduler_flags(const kesu_hal_base_layer_t *layer, kesu_hal_job_set_t *job_sets) {
    if (layer == nullptr) return HAL_FAIL;
    const kesu_hal_layer_flags_t f = layer->flags;
    // Writes the layer's flags to each hardware node visited. The callback never stops the walk,
    // so a failure here means that the walk itself did not complete.
    const bool complete = for_each_hw_node(job_sets, [&](kesu_hal_job_set_t *, uint32_t, kesu_config_virt_addr_info_t *r) {
        hw_cfg_set_sync_gate_bits(r->config_ptr, f.sync, f.gate);
        hw_cfg_set_core_sel_affinity(r->config_ptr, f.core_selection, f.core_affinity_type);
        return true;
    });
    return complete ? HAL_SUCCESS : HAL_FAIL;
}

// Merges into info instead of resetting it: the repeat count only grows and the flags are only
// set. The caller must therefore initialise info, and can gather several ops into one. The walk
// starts at the first job set and follows its record links.
HAL_RESULT kesu_hal_op_update_kesu_info(kesu_hal_t op, kesu_hal_op_kesu_info *info) {
    if (op == nullptr || info == nullptr || op->job_set == nullptr) return HAL_FAIL;
    info->hw_cfg_extn_en = 1;
    uint32_t n = 0;
    for (kesu_config_virt_addr_info_t *r = op->job_set->virt_addrs; r != nullptr && n < kMaxWalk;
         r = r->next_virt_addr_info_ptr, n++) {
        const Kesu_HW_Config_V6 *cfg = r->config_ptr;
        const uint8_t rpt = hw_cfg_get_repeat_cnt(cfg);
        // Keeps the maximum: nodes repeating 0, 3 and 1 times leave 3 if info started at 0.
        if (rpt > info->repeat_count) info->repeat_count = rpt;
        if (get_cfg_reuse_wgts(cfg)) info->weight_reuse = 1;
        // Decided for each node, so a chain that mixes both modes sets both flags.
        if (kesu_cfg_field_get_bits(cfg, KESU_CFG_streaming_mode))
            info->act_steaming_en = 1;
        else
            info->wgt_steaming_en = 1;
    }
    return HAL_SUCCESS;
}

// Stores the memory types in the op entry, then writes them into the nodes of that entry. The type
// is checked first because it decides how the layer pointer is cast.
HAL_RESULT kesu_hal_update_mem_types(kesu_hal_t op, const void *layer, KESU_HAL_LAYER_TYPE type) {
    KESU_HAL_ENSURE(type < KESU_HAL_TYPE_MAX, HAL_UNSUPPORTED_LAYER,
                    "kesu_hal_update_mem_types(): unsupported Layer %d\n", (int)type);
    const auto *base = static_cast<const kesu_hal_base_layer_t *>(layer);
    kesu_hal_client_op_list_legacy *e = op ? op->op_list : nullptr;
    if (base == nullptr || e == nullptr || base->in_tensor == nullptr || base->out_tensor == nullptr) return HAL_FAIL;
    // Only the lowest bit is kept: 2 becomes 0 and 3 becomes 1.
    e->in_mem_type = base->in_tensor->tensor_mem_type & 1u;
    // A layer without a weight tensor takes the memory type of its input instead.
    e->wgt_mem_type = (base->weight_tensor ? base->weight_tensor : base->in_tensor)->tensor_mem_type & 1u;
    e->out_mem_type = base->out_tensor->tensor_mem_type & 1u;
    if (type == KESU_HAL_LSTM || type == KESU_HAL_GRU) {
        // Recurrent layers are not cast to the super op below; their configurator row supplies the
        // bias type, or 0 if it has no such function.
        const kesu_hal_configurator *row = kesu_hal_legacy_row(type);
        e->offset_mem_type = row->bias_mem_type ? (row->bias_mem_type(layer) & 1u) : 0;
        // Softmax and layer normalisation take neither branch, so their offset and pp_buf types
        // stay as the entry had them.
        e->pp_buf_mem_type = e->in_mem_type;
    } else if (type != KESU_HAL_SOFTMAX && type != KESU_HAL_LAYERNORM) {
        const auto *sop = static_cast<const kesu_hal_super_op *>(layer);
        e->offset_mem_type = sop->offset_mem_type;
        e->pp_buf_mem_type = sop->pp_buf_mem_type;
    }
    const hw_cfg_mem_type mt{(uint8_t)e->in_mem_type, (uint8_t)e->wgt_mem_type, (uint8_t)e->offset_mem_type,
                             (uint8_t)e->out_mem_type};
    // Limits the walk to the entry's own nodes: with num_jobs 5 and sets of 3 and 4, it updates 3
    // nodes and then 2.
    uint32_t left = e->num_jobs;
    uint32_t n = 0;
    for (kesu_hal_job_set_t *s = op->job_set; s != nullptr && left > 0 && n < kMaxWalk; s = s->next, n++) {
        const uint32_t take = s->num_jobs < left ? s->num_jobs : left;
        // Taken off before the software test, because software jobs also count towards num_jobs.
        left -= take;
        if (!is_hw_set(s)) continue;
        kesu_config_virt_addr_info_t *r = s->virt_addrs;
        for (uint32_t i = 0; i < take; i++, r = r->next_virt_addr_info_ptr) {
            // The record list is shorter than the count promised.
            if (r == nullptr) return HAL_FAIL;
            kesu_hw_cfg_set_mem_type(r->config_ptr, mt);
        }
    }
    return HAL_SUCCESS;
}

// Decides separately for each hardware job set: if any of its nodes is repeated, the setting goes
// on the first node of that set. Software sets and sets without records are skipped.
HAL_RESULT kesu_hal_set_full_offload_mode(kesu_hal_job_set_t *job_sets) {
    uint32_t n = 0;
    for (kesu_hal_job_set_t *s = job_sets; s != nullptr && n < kMaxWalk; s = s->next, n++) {
        if (!is_hw_set(s) || s->virt_addrs == nullptr) continue;
        bool repeated = false;
        kesu_config_virt_addr_info_t *r = s->virt_addrs;
        for (uint32_t i = 0; i < s->num_jobs && r != nullptr; i++, r = r->next_virt_addr_info_ptr)
            if (hw_cfg_get_repeat_cnt(r->config_ptr) != 0) repeated = true;
        if (repeated && hw_cfg_set_full_offload(s->virt_addrs->config_ptr) != ::HAL_SUCCESS) return HAL_FAIL;
    }
    return HAL_SUCCESS;
}

// Asks the driver for the client id and writes it to the op's hardware nodes. The callback stops
// the walk at the first setter error and keeps that error in r.
HAL_RESULT kesu_hal_set_client_id(kesu_hal_t op) {
    if (op == nullptr) return HAL_FAIL;
    kesu_client_info_get_t info{};
    const kesu_sts_t sts = kesu_get_client_info(op->kesu_ptr, &info);
    KESU_HAL_ENSURE(sts == kesu_sts_success, HAL_FAIL, "Failed to get client Id from driver result = %u\n",
                    (unsigned)sts);
    HAL_RESULT r = HAL_SUCCESS;
    const bool complete = for_each_hw_node(op->job_set, [&](kesu_hal_job_set_t *, uint32_t, kesu_config_virt_addr_info_t *rec) {
        r = from_core(hw_cfg_set_client_id(rec->config_ptr, info.clientId));
        return r == HAL_SUCCESS;
    });
    // A setter error takes precedence over the general failure of an incomplete walk, so the
    // caller sees the real cause.
    return r != HAL_SUCCESS ? r : (complete ? HAL_SUCCESS : HAL_FAIL);
}

// Touches only the first node of each hardware set. A later kesu_hal_set_scheduler_flags would
// replace these bits with the layer's own, so the order of the two calls matters.
HAL_RESULT kesu_hal_set_sync_gate_bits(kesu_hal_job_set_t *job_sets) {
    uint32_t n = 0;
    for (kesu_hal_job_set_t *s = job_sets; s != nullptr && n < kMaxWalk; s = s->next, n++)
        if (is_hw_set(s) && s->virt_addrs != nullptr) hw_cfg_set_sync_gate_bits(s->virt_addrs->config_ptr, 1, 1);
    return HAL_SUCCESS;
}

// ---- Translation ----------------------------------------------------------------------

HAL_RESULT kesu_hal_translate_va_to_pa_jobset_legacy(::kesu_ptr kesu_ptr, kesu_hal_job_set_t *job_set, uint32_t mode) {
    // A set without records is refused before the core translation is called.
    if (job_set == nullptr || job_set->virt_addrs == nullptr) return HAL_FAIL;
    return from_core(kesu_hal_translate_va_to_pa_jobset(kesu_ptr, job_set, mode));
}

// Translates whole job sets until num_nodes is used up. With 4 nodes asked for and sets of 3 and
// 3, both sets are translated as the remainder goes 4, 1, 0.
HAL_RESULT kesu_hal_virtual_to_physical_addr(kesu_hal_t op, kesu_hal_job_set_t *job_set, uint32_t num_nodes,
                                             uint32_t mode) {
    if (op == nullptr) return HAL_FAIL;
    uint32_t left = num_nodes, n = 0;
    for (kesu_hal_job_set_t *s = job_set; s != nullptr && left > 0 && n < kMaxWalk; s = s->next, n++) {
        if (is_hw_set(s)) {
            const HAL_RESULT r = kesu_hal_translate_va_to_pa_jobset_legacy(op->kesu_ptr, s, mode);
            if (r != HAL_SUCCESS) return r;
        }
        // Software sets are not translated but still use up their share of the count; taking the
        // smaller value prevents wrapping.
        left -= s->num_jobs < left ? s->num_jobs : left;
    }
    return HAL_SUCCESS;
}

// ---- Views and walks ------------------------------------------------------------------------

HAL_RESULT kesu_hal_get_job_set_from_op_list(kesu_hal_job_set_t *view, kesu_hal_job_set_t *first,
                                             const kesu_hal_client_op_list_legacy *entry) {
    // The view is a copy of the set trimmed to start at the entry's first node. With job_idx 2 in
    // a set of 5 nodes it starts at the third record and holds 3 nodes.
    if (view == nullptr || entry == nullptr) return HAL_FAIL;
    kesu_hal_job_set_t *s = first;
    for (uint32_t i = 0; s != nullptr && i < entry->job_set_idx; i++) s = s->next;
    // A job_idx equal to num_jobs is allowed and gives an empty view.
    KESU_HAL_ENSURE(s != nullptr && entry->job_idx <= s->num_jobs, HAL_FAIL,
                    "kesu_hal_get_job_set_from_op_list: op entry outside its chain");
    *view = *s;
    if (is_hw_set(s)) {
        kesu_config_virt_addr_info_t *r = s->virt_addrs;
        for (uint32_t i = 0; r != nullptr && i < entry->job_idx; i++) r = r->next_virt_addr_info_ptr;
        // A missing record is an error only when the entry starts inside the set, not for the
        // empty view.
        if (entry->job_idx < s->num_jobs && (r == nullptr || r->config_ptr == nullptr)) return HAL_FAIL;
        view->virt_addrs = r;
        // job_list holds the configuration address in units of 64 bytes: 0x1000 becomes 0x40.
        if (r != nullptr) view->job_list = (uint32_t)(reinterpret_cast<uintptr_t>(r->config_ptr) / 64u);
    } else {
        auto *j = static_cast<SW_JOB_base_t *>(s->sw_job_list);
        for (uint32_t i = 0; j != nullptr && i < entry->job_idx; i++) j = j->next;
        view->sw_job_list = j;
    }
    // The count runs to the end of the set, not of this entry, so it also covers nodes of later
    // ops that share the set.
    view->num_jobs = (uint16_t)(s->num_jobs - entry->job_idx);
    return HAL_SUCCESS;
}

// The count includes the returned entry, so one entry gives 1 and an empty list gives 0 with a
// null result.
kesu_hal_client_op_list_legacy *kesu_hal_get_last_op_entry(kesu_hal_t op, uint32_t *count) {
    kesu_hal_client_op_list_legacy *e = op ? op->op_list : nullptr;
    uint32_t k = e ? 1 : 0;
    while (e != nullptr && e->next != nullptr && k < kMaxWalk) {
        e = e->next;
        k++;
    }
    if (count) *count = k;
    return e;
}

// Follows next links instead of num_job_sets, so it also works on a partly joined chain. A null
// start gives null and a count of 0, and count itself may be null.
kesu_hal_job_set_t *get_last_job_set(kesu_hal_job_set_t *first, uint32_t *count) {
    kesu_hal_job_set_t *s = first;
    uint32_t k = s ? 1 : 0;
    while (s != nullptr && s->next != nullptr && k < kMaxWalk) {
        s = s->next;
        k++;
    }
    if (count) *count = k;
    return s;
}

HAL_RESULT get_updated_bufs(const kesu_hal_client_op_list_legacy *entry, const kesu_hal_update_in_out_buffers *bufs,
                            uint32_t *input, uint32_t *output, bool *changed) {
    *input = entry->in_tensor_data;
    *output = entry->out_tensor_data;
    *changed = false;
    // The outputs already hold the entry's stored addresses, so without new buffers the caller can
    // use them as they are.
    if (bufs == nullptr) return HAL_SUCCESS;
    // One table row per direction lets the same loop treat inputs and outputs alike; addr points
    // at the caller's result.
    const struct {
        uint8_t count;
        void **list;
        uint32_t *addr;
    } sides[2] = {{bufs->num_in_bufs, bufs->in_tensor_data_buf, input}, {bufs->num_out_bufs, bufs->out_tensor_data_buf, output}};
    for (const auto &side : sides) {
        // Only the first buffer of each list is considered. An empty or null one keeps the stored
        // address.
        if (side.count == 0 || side.list == nullptr || side.list[0] == nullptr) continue;
        uint32_t a = 0;
        if (addr32(side.list[0], &a) != HAL_SUCCESS) return HAL_FAIL;
        // Passing the same address again does not count as a change.
        if (a != *side.addr) {
            *side.addr = a;
            *changed = true;
        }
    }
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_common_constraint_check(const void *layer, KESU_HAL_LAYER_TYPE type) {
    // The unsigned cast makes a negative type value fail the range test too.
    KESU_HAL_ENSURE((uint32_t)type < KESU_HAL_TYPE_MAX && type != KESU_HAL_GLOBAL_AVERAGE_POOL, HAL_UNSUPPORTED_LAYER,
                    "unsupported Layer %d\n", (int)type);
    // These two types return before the cast to the base layer below.
    if (type == KESU_HAL_SOFTMAX || type == KESU_HAL_LAYERNORM || layer == nullptr) return HAL_SUCCESS;
    const kesu_hal_tensor_t *w = static_cast<const kesu_hal_base_layer_t *>(layer)->weight_tensor;
    if (w == nullptr || w->meta_info == nullptr) return HAL_SUCCESS;
    const auto *meta = static_cast<const kesu_hal_conv_wgt_metadata *>(w->meta_info);
    // The data type matters only for weights with this compression; the four types listed below
    // are refused with it and accepted otherwise.
    if (meta->wgt_compression_type != DBNC_COMPRESSION) return HAL_SUCCESS;
    switch (w->data_type) {
        case NPU_HAL_DATATYPE_INT3:
        case NPU_HAL_DATATYPE_INT6:
        case NPU_HAL_DATATYPE_INT10:
        case NPU_HAL_DATATYPE_INT12: return HAL_UNSUPPORTED_PARAMETER;
        default: return HAL_SUCCESS;
    }
}

}  // namespace hal_legacy
