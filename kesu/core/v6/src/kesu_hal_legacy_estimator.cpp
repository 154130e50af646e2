// The estimator's walk over an online-configured op chain (see
// kesu_hal_legacy_estimator.h).
#include "kesu_hal_legacy_estimator.h"

#include <cstring>

#include "kesu_hal_legacy_internal.h"
#include "kesu_hal_legacy_utils.h"
#include "kesu_hw_cfg_intf.h"

namespace hal_legacy {
namespace {

// Bus parameters of one op, as the node models take them.
struct op_bus {
    uint32_t mem_class;  // 1 when input, weight and output all lie in TCM
    // In cycle mode all three go to the node models; a byte-only walk computes them and leaves
    // them unused.
    float util, concurrent_rd, concurrent_wr;
    const kesu_cycle_calc_params_t *row;
};

// The memory class selects both the `calc_params` row and the entry of `bus_utilization`, so a
// non-null array needs at least two entries. Only input, weight and output decide the class;
// offset and post-processing buffers have no say in it.
op_bus bus_of(const kesu_hal_client_op_list_legacy *e, const float *bus_utilization) {
    op_bus b{};
    b.mem_class = (e->in_mem_type == MEMORY_TYPE_TCM && e->wgt_mem_type == MEMORY_TYPE_TCM &&
                   e->out_mem_type == MEMORY_TYPE_TCM)
                      ? 1u
                      : 0u;
    b.row = &calc_params[b.mem_class ? KESU_CYCLE_PARAMS_ROW_TCM : KESU_CYCLE_PARAMS_ROW_DEFAULT];
    b.util = bus_utilization != nullptr ? bus_utilization[b.mem_class] : 0.0f;
    // The row holds thousandths, and the op's utilization caps the result: a row value of 700
    // gives 0.7, but with `util` at 0.5 the node sees 0.5.
    b.concurrent_rd = MIN_F_2((float)b.row->RD_concurrent_utli / 1000.0f, b.util);
    b.concurrent_wr = MIN_F_2((float)b.row->WR_concurrent_util / 1000.0f, b.util);
    return b;
}

// The memory-type bits of an entry in the byte counter's layout.
uint8_t mem_types_of(const kesu_hal_client_op_list_legacy *e) {
    // One bit per operand, input lowest. Input and output of type 1 with everything else 0 give 1
    // | 4 = 5. A type value above 1 would spill into the next operand's bit.
    return (uint8_t)(e->in_mem_type | (e->wgt_mem_type << 1) | (e->out_mem_type << 2) | (e->offset_mem_type << 3) |
                     (e->pp_buf_mem_type << 4));
}

// The core type the models assume for a node: from the driver's core
// information once it was queried, else the node's own affinity.
kesu_hal_core_type core_type_of(const Kesu_HW_Config_V6 *cfg) {
    const kesu_hal_core_type_legacy_info *li = kesu_hal_core_info_legacy();
    if (li == nullptr || !li->is_mac_count_queried) return hw_cfg_get_core_type(cfg, nullptr);
    kesu_hal_core_type_info info{};
    info.is_mac_count_queried = 1;
    info.num_cores = li->num_cores;
    info.core_type[0] = li->core_type[0];
    info.core_type[1] = li->core_type[1];
    return hw_cfg_get_core_type(cfg, &info);
}

// Shared by all ops of one walk and owning nothing. `mode` tells which result pointer is usable:
// `kesu_hal_calc_bw` leaves `cycles` and `cycleh` null, `kesu_hal_calc_cycle` leaves `BW` null.
struct walk_ctx {
    kesu_hal_t op;
    const float *bus_utilization;
    uint64_t (*cycles)[KESU_CYCLE_CORES];
    uint64_t *BW;
    call_type_t mode;
    kesu_hal_cycle_clk_info_t *cycleh;
    const kesu_hal_event_cb *cb;  // none: no events
};

// Where a node stands in its op, for the node-information payload.
struct node_pos {
    // Counts hardware nodes across all job sets of the op; it does not restart with a new set, and
    // software jobs do not advance it.
    uint16_t idx;
    uint16_t linked_list_id;
    bool linked_to_prev;
};

// Runs the model for one node, reports events if a callback exists, then adds the cycles to the
// totals. A failure in the model or the byte count returns before the addition, so the failing
// node contributes nothing, though its node-information event may already have gone out.
HAL_RESULT node_cycles(const walk_ctx &w, kesu_hal_client_op_list_legacy *e, const op_bus &b,
                       const kesu_config_virt_addr_info_t *r, const node_pos &pos) {
    const Kesu_HW_Config_V6 *cfg = r->config_ptr;
    const uint32_t type = hw_cfg_get_op_type(cfg);
    const uint8_t loopback = hw_cfg_is_loopback_en(cfg);
    const kesu_hal_core_type core = core_type_of(cfg);
    const uint32_t delay = b.row->RD_delay, size = b.row->Transaction_Size;
    hal_event_kesu_node_info_t info;
    // Cleared even without a callback, because the models take the payload as an argument in every
    // case.
    std::memset(&info, 0, sizeof(info));
    uint64_t cycles = 0;
    ::HAL_RESULT r2 = ::HAL_FAIL;
    // Shifting a 32-bit value by 32 or more is undefined, so larger types become 0, match no mask
    // and end in the error branch.
    const uint32_t bit = type < 32 ? (1u << type) : 0u;
    if (bit & KESU_CYCLE_CONV_TYPES) {
        // The only model that uses the cycle handle, which is why cycle mode insists on a non-null
        // one.
        r2 = kesu_hal_get_core_cycles_conv(cfg, delay, delay, b.util, b.concurrent_rd, b.concurrent_wr, size, &cycles,
                                           loopback, &w.cycleh->conv_ctx, core, &info);
    } else if (bit & KESU_CYCLE_ELEM_TYPES) {
        r2 = kesu_hal_get_core_cycles_elemwise(cfg, delay, delay, b.util, b.concurrent_rd, b.concurrent_wr, size,
                                               &cycles, loopback, core, &info);
    } else if (bit & KESU_CYCLE_GEMM_TYPES) {
        r2 = kesu_hal_get_core_cycles_gemm(cfg, delay, delay, b.util, b.concurrent_rd, b.concurrent_wr, size, &cycles,
                                           loopback, core, &info);
    } else {
        kesu_hal_err("Invalid opType %d\n", (int)type);
        return HAL_FAIL;
    }
    if (r2 != ::HAL_SUCCESS) return from_core(r2);

    if (w.cb != nullptr) {
        // The flag is raised only after the whole op has been walked, so the first estimate
        // reports all its nodes and later ones send just the clock and bandwidth event.
        if (!e->node_info_sent) {
            info.layer_index = e->layer_index;
            info.node_idx = pos.idx;
            info.total_nodes = e->num_jobs;
            info.linked_list_id = pos.linked_list_id;
            info.in_mem_type = e->in_mem_type;
            info.out_mem_type = e->out_mem_type;
            info.wgt_mem_type = e->wgt_mem_type;
            info.loopback = loopback & 1u;
            info.is_linked_to_prev_op = pos.linked_to_prev ? 1 : 0;
            (void)w.cb->callback(HAL_EVENT_KESU_NODE_INFO, &info, w.cb->user_ptr);
        }
        // A local array keeps this node's bytes apart; `w.BW` cannot serve here, being null when
        // called through `kesu_hal_calc_cycle`.
        uint64_t bytes[TOTAL_MEM_TYPES] = {0, 0, 0};
        const ::HAL_RESULT rb = kesu_hal_get_bw_mem_types(r, mem_types_of(e), bytes, loopback);
        if (rb != ::HAL_SUCCESS) return from_core(rb);
        hal_event_offline_clk_bw_calc_info_t clk;
        std::memset(&clk, 0, sizeof(clk));
        clk.layer_index = e->layer_index;
        clk.node_idx = pos.idx;
        clk.rd_only_bus_utilization = b.util;
        clk.wr_only_bus_utilization = b.util;
        clk.concurrent_rd_utilization = b.concurrent_rd;
        clk.concurrent_wr_utilization = b.concurrent_wr;
        clk.msf_transaction_size_bytes = b.row->Transaction_Size;
        clk.msf_rd_delay_cycles = b.row->RD_delay;
        clk.msf_done_delay_cycles = b.row->RD_delay;
        clk.kesu_core_cycles = cycles;
        clk.bw_cycles[0] = bytes[MEMORY_TYPE_DDR];
        clk.bw_cycles[1] = bytes[MEMORY_TYPE_TCM];
        (void)w.cb->callback(HAL_EVENT_OFFLINE_CLK_BW_CALC_INFO, &clk, w.cb->user_ptr);
    }
    // Any core id other than `KESU_CORE_1` is booked under column 0.
    const uint32_t core_idx = hw_cfg_get_core_id(cfg) == KESU_CORE_1 ? 1u : 0u;
    uint64_t &acc = w.cycles[b.mem_class][core_idx];
    acc = kesu_hal_cycles_add_sat(acc, cycles);
    return HAL_SUCCESS;
}

// Visits the op's hardware nodes in chain order, stopping at the first error. Totals gathered
// before that error stay in the caller's arrays.
HAL_RESULT walk_op(const walk_ctx &w, kesu_hal_client_op_list_legacy *e) {
    const op_bus b = bus_of(e, w.bus_utilization);
    kesu_hal_job_set_t view;
    if (e->num_jobs == 0) return HAL_SUCCESS;
    if (kesu_hal_get_job_set_from_op_list(&view, w.op->job_set, e) != HAL_SUCCESS) return HAL_FAIL;
    uint32_t left = e->num_jobs;
    node_pos pos{};
    bool first_set = true;
    // `left` ends the loop, not the end of the chain. With 5 jobs and sets of 3 and 4, the first
    // pass takes 3 and the second only 2. A chain that runs out earlier is an error.
    for (const kesu_hal_job_set_t *s = &view; left > 0; s = s->next, first_set = false) {
        KESU_HAL_ENSURE(s != nullptr, HAL_FAIL,
                        "kesu_hal_calc_cycle_bw: layer %u: per-node record missing (%u nodes left)",
                        (unsigned)e->layer_index, left);
        const uint32_t take = s->num_jobs < left ? s->num_jobs : left;
        left -= take;
        // These jobs have already been deducted from `left`, and skipping them still clears
        // `first_set`.
        if (!is_hw_set(s)) continue;  // software jobs run on the host
        const kesu_config_virt_addr_info_t *r = s->virt_addrs;
        for (uint32_t i = 0; i < take; i++, r = r->next_virt_addr_info_ptr, pos.idx++) {
            KESU_HAL_ENSURE(r != nullptr && r->config_ptr != nullptr, HAL_FAIL,
                            "kesu_hal_calc_cycle_bw: layer %u: per-node record %u missing", (unsigned)e->layer_index,
                            (unsigned)pos.idx);
            // Byte-only mode bypasses the models and events; `continue` still advances the record
            // and the node index.
            if (w.mode == GET_BW) {
                const ::HAL_RESULT rb =
                    kesu_hal_get_bw_mem_types(r, mem_types_of(e), w.BW, hw_cfg_is_loopback_en(r->config_ptr));
                if (rb != ::HAL_SUCCESS) return from_core(rb);
                continue;
            }
            pos.linked_list_id = s->jobset_id;
            // Later nodes of a set follow their predecessor. The first node counts as linked only
            // in the op's first set and with a nonzero `job_idx`: with `job_idx` 4 it is linked,
            // with 0 it is not, and the start of a second set never is.
            pos.linked_to_prev = i > 0 || (first_set && e->job_idx != 0);
            const HAL_RESULT rc = node_cycles(w, e, b, r, pos);
            if (rc != HAL_SUCCESS) return rc;
        }
    }
    return HAL_SUCCESS;
}

}  // namespace

// An `op_idx` of -1 covers the whole list; otherwise it is a zero-based position, and one that
// matches no op returns success with nothing added. Results are not cleared here, so callers
// wanting fresh totals must zero them first, as both wrappers below do.
HAL_RESULT kesu_hal_calc_cycle_bw(kesu_hal_t halh, int32_t op_idx, const float *bus_utilization,
                                  uint64_t kesu_cycles[KESU_CYCLE_MEM_CLASSES][KESU_CYCLE_CORES],
                                  uint64_t BW[TOTAL_MEM_TYPES], call_type_t call_type,
                                  kesu_hal_cycle_clk_info_t *p_cycle_info) {
    KESU_HAL_ENSURE(halh != nullptr, HAL_FAIL, "kesu_hal_calc_cycle_bw: invalid HAL handle");
    KESU_HAL_ENSURE(call_type == GET_BW ? BW != nullptr : (call_type == GET_CYCLES && kesu_cycles != nullptr), HAL_FAIL,
                    "kesu_hal_calc_cycle_bw: missing result for call type %u", (unsigned)call_type);
    KESU_HAL_ENSURE(call_type != GET_CYCLES || bus_utilization != nullptr, HAL_FAIL,
                    "kesu_hal_calc_cycle_bw: missing bus utilisation");
    // An empty list succeeds before the cycle handle is checked, so that handle may be null when
    // there is nothing to estimate.
    if (halh->op_list == nullptr) return HAL_SUCCESS;
    KESU_HAL_ENSURE(call_type != GET_CYCLES || p_cycle_info != nullptr, HAL_FAIL,
                    "kesu_hal_calc_cycle_bw: missing cycle handle");
    const kesu_hal_event_cb *cb = halh->hal_ctx_ptr != nullptr ? halh->hal_ctx_ptr->p_cb_info : nullptr;
    // Folding a missing function into a null pointer leaves `node_cycles` a single test.
    if (cb != nullptr && cb->callback == nullptr) cb = nullptr;
    const walk_ctx w{halh, bus_utilization, kesu_cycles, BW, call_type, p_cycle_info, cb};
    int32_t pos = 0;
    // The bound keeps a circular list from looping forever; ops past it are not counted.
    for (kesu_hal_client_op_list_legacy *e = halh->op_list; e != nullptr && (uint32_t)pos < kMaxWalk;
         e = e->next, pos++) {
        if (op_idx != -1 && op_idx != pos) continue;
        const HAL_RESULT r = walk_op(w, e);
        if (r != HAL_SUCCESS) return r;
        // Set only on success, so an op that failed sends its node information again next time. It
        // is set without a callback too.
        if (call_type == GET_CYCLES) e->node_info_sent = 1;
    }
    return HAL_SUCCESS;
}

// Clears the totals before the handle is checked, so an invalid handle leaves zeros behind.
HAL_RESULT kesu_hal_calc_bw(kesu_hal_t halh, int32_t op_idx, uint64_t BW[TOTAL_MEM_TYPES]) {
    KESU_HAL_ENSURE(BW != nullptr, HAL_FAIL, "kesu_hal_calc_bw: missing result");
    for (uint32_t i = 0; i < TOTAL_MEM_TYPES; i++) BW[i] = 0;
    const float no_utilization[3] = {0.0f, 0.0f, 0.0f};
    return kesu_hal_calc_cycle_bw(halh, op_idx, no_utilization, nullptr, BW, GET_BW, nullptr);
}

HAL_RESULT kesu_hal_calc_cycle(kesu_hal_t halh, int32_t op_idx, const float *bus_utilization,
                               uint64_t kesu_cycles[KESU_CYCLE_MEM_CLASSES][KESU_CYCLE_CORES],
                               kesu_hal_cycle_clk_info_t *cycleh) {
    KESU_HAL_ENSURE(kesu_cycles != nullptr, HAL_FAIL, "kesu_hal_calc_cycle: missing result");
    // The size is spelled out because an array parameter is really a pointer, and
    // `sizeof(kesu_cycles)` would cover only that pointer.
    std::memset(kesu_cycles, 0, sizeof(uint64_t) * KESU_CYCLE_MEM_CLASSES * KESU_CYCLE_CORES);
    return kesu_hal_calc_cycle_bw(halh, op_idx, bus_utilization, kesu_cycles, nullptr, GET_CYCLES, cycleh);
}

}  // namespace hal_legacy
