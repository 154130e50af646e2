// Running an op chain of the online-configured HAL once: cache maintenance,
// hardware job sets to the driver (synchronously or through the context's job
// queue), software job sets on the host, the coprocessor packet collection and
// the timing record. A failure anywhere is reported after every job in flight
// has finished, so the queue is empty on return whatever happened.
#include <cstring>

#include "kesu_hal_legacy_internal.h"
#include "kesu_hal_legacy_rnn.h"
#include "kesu_hal_legacy_utils.h"
#include "kesu_hw_cfg_intf.h"

namespace hal_legacy {
namespace {

// The call passed as r is evaluated before this runs, so later steps still execute after a
// failure; only their results are dropped.
void keep_first(HAL_RESULT *first, HAL_RESULT r) {
    if (*first == HAL_SUCCESS) *first = r;
}

// Sums the cycles of one node's packets, one for the first run and one for each repeat. Every
// repeat is credited to the core named in the first packet.
HAL_RESULT node_packets(const kesu_config_virt_addr_info_t *r, uint32_t *core, uint32_t *done, uint32_t *wait) {
    const uint32_t addr = r->coprocWrAddr;
    KESU_HAL_ENSURE(addr != 0 && addr % 32 == 0, HAL_FAIL,
                    "kesu_hal_accum_send_coproc_data: Invalid coproc addr 0x[%x]\n", addr);
    const auto *packet = static_cast<const uint8_t *>(host_ptr(addr));
    *core = coproc_get_core_id_legacy(packet);
    // The id is used as an index into the per-core totals, so it must be 0 or 1.
    KESU_HAL_ENSURE(*core <= 1, HAL_FAIL, "kesu_hal_accum_send_coproc_data: failed to get core id [%u]\n", *core);
    // The node may set its own spacing between packets; an increment of 0 stands for packets lying
    // back to back.
    uint32_t incr = hw_cfg_get_coproc_addr_incr(r->config_ptr);
    if (incr == 0) incr = kesu_hw_get_coproc_size();
    *done = *wait = 0;
    // The bound is inclusive: a repeat count of 3 reads four packets, at offsets 0, incr, 2 * incr
    // and 3 * incr.
    for (uint32_t k = 0; k <= r->config_repeat_cnt; k++) {
        *done += coproc_get_job_done_cycles_legacy(packet + (uint64_t)k * incr);
        *wait += coproc_get_dma_rd_wait_cycles_legacy(packet + (uint64_t)k * incr);
    }
    return HAL_SUCCESS;
}

// Sums every node's packets per core and reports each node to the callback.
// A bad packet ends the collection (the run's result is not changed by it).
void collect_packets(kesu_hal_t op, kesu_job_coproc_profile_info_t *totals, kesu_hal_op_debug_info *profile) {
    kesu_hal_coproc_profile_start_legacy(profile);
    const kesu_hal_event_cb *cb = op->hal_ctx_ptr ? op->hal_ctx_ptr->p_cb_info : nullptr;
    uint32_t n = 0;
    for (kesu_hal_client_op_list_legacy *e = op->op_list; e != nullptr && n < kMaxWalk; e = e->next, n++) {
        kesu_hal_job_set_t view;
        // The view starts at this entry's own first node, because entries of a chain may share a
        // job set.
        if (kesu_hal_get_job_set_from_op_list(&view, op->job_set, e) != HAL_SUCCESS) return;
        uint32_t left = e->num_jobs;
        // Counts hardware nodes over all job sets of the entry, so it does not start again at a
        // set boundary.
        uint16_t idx = 0;
        const kesu_hal_job_set_t *s = &view;
        while (left > 0) {
            if (s == nullptr) {
                kesu_hal_err("kesu_hal_accum_send_coproc_data: node list of layer %u ends early", e->layer_index);
                return;
            }
            // An entry may end inside a set: 12 nodes over two sets of 8 take 8 and then 4.
            const uint32_t take = s->num_jobs < left ? s->num_jobs : left;
            if (is_hw_set(s)) {
                const kesu_config_virt_addr_info_t *r = s->virt_addrs;
                for (uint32_t i = 0; i < take; i++, r = r->next_virt_addr_info_ptr) {
                    if (r == nullptr) return;
                    uint32_t core = 0, done = 0, wait = 0;
                    if (node_packets(r, &core, &done, &wait) != HAL_SUCCESS) return;
                    totals->node_count[core] += 1u + r->config_repeat_cnt;
                    if (cb != nullptr && cb->callback != nullptr) {
                        hal_event_runtime_coproc_info info{};
                        info.layer_index = e->layer_index;
                        info.node_idx = idx;
                        info.total_nodes = e->num_jobs;
                        info.linked_list_id = s->jobset_id;
                        info.num_repeat = r->config_repeat_cnt;
                        info.total_node_done_cycle[core] = done;
                        info.total_dma_rd_wait_cycle[core] = wait;
                        (void)cb->callback(HAL_EVENT_RUNTIME_COPROC_INFO, &info, cb->user_ptr);
                    }
                    totals->total_node_done_cycle[core] += done;
                    totals->total_dma_rd_wait_cycle[core] += wait;
                    idx++;
                }
            }
            left -= take;
            s = s->next;
        }
    }
    kesu_hal_coproc_profile_end_legacy(profile);
}

bool queue_busy(kesu_jobQ_h q) { return q != nullptr && q->queue != nullptr && q->queue->q_pushed_jobs != 0; }

}  // namespace

// ---- Timing -----------------------------------------------------------------------------

void kesu_hal_process_profile_start_legacy(kesu_hal_op_debug_info *p) { kesu_hal_process_profile_start(p); }
void kesu_hal_process_profile_end_legacy(kesu_hal_op_debug_info *p) { kesu_hal_process_profile_end(p); }
void kesu_hal_cache_flush_profile_start_legacy(kesu_hal_op_debug_info *p) { kesu_hal_cache_flush_profile_start(p); }
void kesu_hal_cache_flush_profile_end_legacy(kesu_hal_op_debug_info *p) { kesu_hal_cache_flush_profile_end(p); }
void kesu_hal_coproc_profile_start_legacy(kesu_hal_op_debug_info *p) { kesu_hal_coproc_profile_start(p); }
void kesu_hal_coproc_profile_end_legacy(kesu_hal_op_debug_info *p) { kesu_hal_coproc_profile_end(p); }

void kesu_hal_accumulate_profiling_data(kesu_hal_op_debug_info *acc, const kesu_hal_op_debug_info *inst) {
    if (acc == nullptr || inst == nullptr) return;
    acc->driver_info.exec_time_us_in_hw += inst->driver_info.exec_time_us_in_hw;
    acc->driver_info.exec_time_us_in_drv += inst->driver_info.exec_time_us_in_drv;
    acc->node_cnt += inst->node_cnt;
}

uint32_t coproc_get_job_done_cycles_legacy(const uint8_t *packet) { return coproc_get_job_done_cycles(packet); }
uint32_t coproc_get_dma_rd_wait_cycles_legacy(const uint8_t *packet) { return coproc_get_dma_rd_wait_cycles(packet); }
uint32_t coproc_get_core_id_legacy(const uint8_t *packet) { return coproc_get_core_id(packet); }

// ---- Driver hand-off and cache maintenance ------------------------------------------------

HAL_RESULT offload_hw_jobs_legacy(::kesu_ptr kesu_ptr, kesu_hal_job_set_t *job_set, kesu_hal_op_debug_info *profile,
                                  kesu_async_data_t *async_data) {
    return from_core(offload_hw_jobs(kesu_ptr, job_set, profile, async_data));
}

HAL_RESULT kesu_hal_accum_coproc_data(kesu_hal_job_set_t *job_set, kesu_job_coproc_profile_info_t *totals,
                                      kesu_hal_op_debug_info *profile, uint32_t done_cycles[2][10],
                                      uint32_t wait_cycles[2][10]) {
    // The arrays are handed over as one run of 20 values, in which core 1 starts at index 10.
    return from_core(kesu_hal_op_accum_coproc_data(job_set, totals, profile, &done_cycles[0][0], &wait_cycles[0][0]));
}

// With async_job the run's times and status go into that record, so it has to stay alive until the
// job ends, and profile and totals are left alone. Without it the job runs without async data and
// its results are added before returning.
HAL_RESULT offload_hw_jobs_async(::kesu_ptr kesu_ptr, kesu_hal_job_set_t *job_set, kesu_hal_op_debug_info *profile,
                                 kesu_hal_client_op_list_legacy *entry, kesu_hal_async_job_t *async_job,
                                 kesu_job_coproc_profile_info_t *totals, uint32_t done_cycles[2][10],
                                 uint32_t wait_cycles[2][10]) {
    (void)entry;
    if (async_job != nullptr) {
        async_job->profile_info = kesu_hal_op_debug_info{};
        async_job->kesu_async_data.exec_result = 0;  // the status of this job only
        return offload_hw_jobs_legacy(kesu_ptr, job_set, &async_job->profile_info, &async_job->kesu_async_data);
    }
    kesu_hal_op_debug_info local{};
    HAL_RESULT r = offload_hw_jobs_legacy(kesu_ptr, job_set, &local, nullptr);
    kesu_hal_accumulate_profiling_data(profile, &local);
    if (r == HAL_SUCCESS && totals != nullptr)
        r = kesu_hal_accum_coproc_data(job_set, totals, profile, done_cycles, wait_cycles);
    return r;
}

HAL_RESULT kesu_hal_perform_cache_op_buf_legacy(void *addr, uint32_t size, uint32_t flags) {
    return from_core(kesu_hal_perform_cache_op_buf(addr, size, flags));
}

HAL_RESULT kesu_hal_perform_cache_op_legacy(kesu_hal_job_set_t *job_sets, kesu_hal_op_debug_info *profile,
                                            uint32_t cache_op) {
    kesu_hal_cache_flush_profile_start_legacy(profile);
    HAL_RESULT r = HAL_SUCCESS;
    for_each_hw_node(job_sets, [&](kesu_hal_job_set_t *, uint32_t, kesu_config_virt_addr_info_t *rec) {
        // shift is the position of each buffer's two-bit field in flags: weight at bit 0, input at
        // bit 2, output at bit 4.
        const struct {
            uint32_t addr, size, shift;
        } bufs[3] = {{rec->inputAddr, rec->inputSize, 2}, {rec->weightAddr, rec->weightSize, 0},
                     {rec->outputAddr, rec->outputSize, 4}};
        for (const auto &b : bufs) {
            // Only operations wanted by both the node and the caller are done: a field of 3 with a
            // cache_op of 1 gives 1, and a field of 0 skips the buffer.
            const uint32_t op = cache_field(rec->flags, b.shift) & cache_op;
            if (op != 0 && b.addr != 0 && (r = kesu_hal_perform_cache_op_buf_legacy(host_ptr(b.addr), b.size, op)) != HAL_SUCCESS)
                return false;
        }
        if (rec->coprocWrAddr != 0) {
            // A packet address off its 32-byte boundary is never cleared or
            // written; packet collection reports it and ends there, and the run
            // itself goes on.
            KESU_HAL_ENSURE(rec->coprocWrAddr % 32 == 0, true,
                            "kesu_hal_perform_cache_op: Invalid coproc addr 0x[%x]\n", rec->coprocWrAddr);
            const uint32_t bytes = kesu_hw_get_coproc_size() * (1u + rec->config_repeat_cnt);
            // Clears counts left by an earlier run. The cache operation has to follow the
            // clearing, so that zeros still held in the cache do not land on top of fresh packets
            // later.
            std::memset(host_ptr(rec->coprocWrAddr), 0, bytes);
            if ((r = kesu_hal_perform_cache_op_buf_legacy(host_ptr(rec->coprocWrAddr), bytes, cache_op)) != HAL_SUCCESS)
                return false;
        }
        // Bit 6 asks for the node configuration itself to be flushed. The host writes it and the
        // cores read it, so a flush is used whatever cache_op says.
        if ((cache_field(rec->flags, 6) & 1u) &&
            (r = kesu_hal_perform_cache_op_buf_legacy(rec->config_ptr, KESU_HW_CFG_SIZE, KESU_HAL_CACHE_FLUSH)) != HAL_SUCCESS)
            return false;
        return true;
    });
    if (r == HAL_SUCCESS) kesu_hal_cache_flush_profile_end_legacy(profile);
    return r;
}

// Sets the input field to 1 and the output field to 3 on up to n nodes, keeping the weight field
// and the bits from 6 up: 0x43 becomes 0x77. Returns the node after the last one changed, or null
// at the end of the list.
kesu_config_virt_addr_info_t *kesu_hal_set_cache_flags(kesu_config_virt_addr_info_t *first, uint16_t n) {
    kesu_config_virt_addr_info_t *r = first;
    for (uint16_t i = 0; i < n && r != nullptr; i++, r = r->next_virt_addr_info_ptr)
        r->flags = (kesu_cache_clean_t)((r->flags & ~0x3Cu) | (1u << 2) | (3u << 4));
    return r;
}

// ---- Software jobs and zero fill -----------------------------------------------------------

namespace {

// Spreads rows of num_nodes four-byte values into rows of num_nodes_aligned, filling the rest with
// zeros, for four gates per batch row and for two buffers in step. With 5 and 8 each row copies 20
// bytes and clears 12, so the second row is read at 20 and written at 32.
HAL_RESULT lstm_align(const kesu_hal_lstm_align_sw_op_t *j) {
    KESU_HAL_ENSURE(j->num_nodes_aligned >= j->num_nodes, HAL_FAIL, "LSTM alignment of %u values into rows of %u",
                    j->num_nodes, j->num_nodes_aligned);
    const uint64_t copy = (uint64_t)j->num_nodes * 4, pad = ((uint64_t)j->num_nodes_aligned - j->num_nodes) * 4;
    uint64_t in_off = 0, out_off = 0;
    for (uint32_t row = 0; row < j->num_batch; row++) {
        for (uint32_t gate = 0; gate < 4; gate++) {
            auto *o0 = static_cast<uint8_t *>(j->out_ptr[0]) + out_off;
            auto *o1 = static_cast<uint8_t *>(j->out_ptr[1]) + out_off;
            // Tested on every row, so with more than one row num_nodes_aligned must be a multiple
            // of 4: with 6 the second row would start 24 bytes in and be refused after the first
            // was written.
            KESU_HAL_ENSURE(reinterpret_cast<uintptr_t>(o0) % 16 == 0, HAL_FAIL, "pointers are not alinged for LSTM");
            std::memmove(o0, static_cast<const uint8_t *>(j->in_ptr[0]) + in_off, copy);
            std::memmove(o1, static_cast<const uint8_t *>(j->in_ptr[1]) + in_off, copy);
            std::memset(o0 + copy, 0, pad);
            std::memset(o1 + copy, 0, pad);
            in_off += copy;
            out_off += copy + pad;
        }
    }
    return HAL_SUCCESS;
}

HAL_RESULT gru_align(const kesu_hal_gru_align_sw_op_t *j) {
    // All four targets are tested before the first copy, so a misaligned one leaves every buffer
    // unchanged.
    const void *aligned[4] = {j->ht_align, j->ht_h_align, j->zt_16_align, j->rt_16_align};
    for (const void *p : aligned)
        KESU_HAL_ENSURE(reinterpret_cast<uintptr_t>(p) % 16 == 0, HAL_FAIL, "pointers are not alinged for GRU");
    // num_nodes is signed and is widened to unsigned below, where -1 would become an enormous
    // length.
    KESU_HAL_ENSURE(j->num_nodes >= 0, HAL_FAIL, "GRU alignment of %d values", j->num_nodes);
    const uint64_t n = (uint64_t)j->num_nodes;
    // The buffers may overlap (an aligned copy in place of its source).
    std::memmove(j->zt_16_align, j->zt_16, n * 2);
    // The zt and rt values take 2 bytes and the ht ones 4, so 5 nodes move 10 and 20 bytes. No
    // padding is written here.
    std::memmove(j->rt_16_align, j->rt_16, n * 2);
    if (j->ht_align != j->ht) std::memmove(j->ht_align, j->ht, n * 4);
    if (j->ht_h_align != j->ht_h) std::memmove(j->ht_h_align, j->ht_h, n * 4);
    return HAL_SUCCESS;
}

}  // namespace

// The list ends at a null next pointer or after kMaxWalk jobs, not after count. A failing job does
// not stop the ones behind it, and the first failure is returned.
HAL_RESULT sw_job_list_process(SW_JOB_base_t *first, uint16_t count, void *input, void *output, void *scratch) {
    (void)count;
    (void)input;
    (void)output;
    (void)scratch;
    HAL_RESULT result = HAL_SUCCESS;
    uint32_t n = 0;
    for (SW_JOB_base_t *j = first; j != nullptr && n < kMaxWalk; j = j->next, n++) {
        HAL_RESULT r;
        switch (j->sw_job_type) {
        case SW_JOB_LSTM_DATA_ALIGNMENT:
            // The type tag picks the struct, which must begin with the SW_JOB_base_t fields for
            // this cast to hold.
            r = lstm_align(reinterpret_cast<const kesu_hal_lstm_align_sw_op_t *>(j));
            break;
        case SW_JOB_GRU_DATA_ALIGNMENT:
            r = gru_align(reinterpret_cast<const kesu_hal_gru_align_sw_op_t *>(j));
            break;
        default:
            kesu_hal_err("sw_job_list_process() ERROR: unsupported job type %d \n", (int)j->sw_job_type);
            r = HAL_FAIL;
            break;
        }
        keep_first(&result, r);
    }
    return result;
}

void kesu_hal_data_set_zero_legacy(void *data, int32_t count, int32_t zero_point, uint32_t data_type) {
    if (data == nullptr || count <= 0) return;
    const uint64_t n = (uint64_t)count;
    if (zero_point == 0) {
        // 3-, 4- and 6-bit data are packed: clear the packed bytes only.
        const uint32_t bits = data_type > 15 ? 0 : get_hal_data_type_bit_width(data_type);
        // Five 4-bit values are 20 bits and round up to 3 bytes. A type above 15 has a width of 0
        // here and clears nothing.
        std::memset(data, 0, bits < 8 ? (n * bits + 7) / 8 : n * get_data_type_size_legacy(data_type));
        return;
    }
    // A non-zero fill exists for 8-, 16- and 32-bit integers only. Other types are logged and the
    // buffer is left unchanged, which the caller cannot see from a void function.
    switch (data_type) {
    case NPU_HAL_DATATYPE_INT8:
    case NPU_HAL_DATATYPE_UINT8:
        // Masking keeps the byte pattern of negative zero points: -128 is stored as 0x80.
        std::memset(data, zero_point & 0xFF, n);
        break;
    case NPU_HAL_DATATYPE_INT16:
    case NPU_HAL_DATATYPE_UINT16:
        for (uint64_t i = 0; i < n; i++) static_cast<uint16_t *>(data)[i] = (uint16_t)zero_point;
        break;
    case NPU_HAL_DATATYPE_INT32:
    case NPU_HAL_DATATYPE_UINT32:
        for (uint64_t i = 0; i < n; i++) static_cast<uint32_t *>(data)[i] = (uint32_t)zero_point;
        break;
    default:
        kesu_hal_err("Invalid tensor data type: %d.\n", (int)data_type);
        break;
    }
}

// ---- Process ---------------------------------------------------------------------------------

void reset_ops(kesu_hal_t op) {
    if (op == nullptr || op->op_list == nullptr) return;
    uint32_t n = 0;
    for (kesu_hal_client_op_list_legacy *e = op->op_list; e != nullptr && n < kMaxWalk; e = e->next, n++) {
        // Only the recurrent types go on from here, and each must have a row in the dispatch
        // table.
        if (e->layer_type != KESU_HAL_LSTM && e->layer_type != KESU_HAL_GRU) continue;
        const kesu_hal_configurator *row = kesu_hal_legacy_row(e->layer_type);
        if (row->reset_state != nullptr) row->reset_state(e);
    }
    op->op_list->pending_reset = 0;
}

bool is_reset_pending(const kesu_hal_client_op_list_legacy *entry) {
    return entry != nullptr && (entry->layer_type == KESU_HAL_LSTM || entry->layer_type == KESU_HAL_GRU) &&
           entry->pending_reset;
}

// Runs the chain in this order: states are reset, buffers prepared and caches maintained, job sets
// run, the queue drained, then output copied back and packets collected. A multi-sequence op
// replaces everything between the reset and the after-run step with its own process function.
HAL_RESULT kesu_hal_process_legacy(kesu_hal_t halh, kesu_hal_op_debug_info *profile_info) {
    KESU_HAL_ENSURE(halh != nullptr && halh->op_list != nullptr && halh->job_set != nullptr, HAL_FAIL,
                    "kesu_hal_process(): invalid op");
    // The driver runs translated nodes: an op never registered has none.
    KESU_HAL_ENSURE(halh->registered, HAL_FAIL, "kesu_hal_process(): op not registered; nothing run");
    // A member's handle no longer describes the chain it was linked into,
    // whose head runs it with the rest of the chain.
    KESU_HAL_ENSURE(!halh->linked_member, HAL_FAIL,
                    "ERR kesu_hal_process(): the op is linked into another op's chain, whose head runs it; nothing run");
    kesu_hal_process_profile_start_legacy(profile_info);
    kesu_hal_client_op_list_legacy *head = halh->op_list;
    kesu_hal_ctx_t ctx = halh->hal_ctx_ptr;
    // Two job sets or fewer run synchronously, three or more go through the queue if the op allows
    // it and the context has one. A null queue selects the synchronous path below.
    kesu_jobQ_h queue = (!halh->disable_async_jobs && ctx != nullptr && halh->num_job_sets > 2) ? ctx->jobQ : nullptr;
    kesu_job_coproc_profile_info_t totals{};
    kesu_job_coproc_profile_info_t *p_totals = head->coproc_enabled ? &totals : nullptr;
    const kesu_hal_chain_steps &chain = kesu_hal_legacy_dispatch()->chain;
    HAL_RESULT result = HAL_SUCCESS;

    // Every run: stateless LSTM and GRU ops start from their initial states,
    // stateful ones from the state they carry (or, after a reset, the initial one).
    reset_ops(halh);
    const kesu_hal_configurator *row = kesu_hal_legacy_row(head->layer_type);
    if (row != nullptr && row->is_multi_seq != nullptr && row->process_multi_seq != nullptr && row->is_multi_seq(head)) {
        result = row->process_multi_seq(halh, profile_info, p_totals);
    } else {
        if (head->runtime_update_flag_global && chain.prepare_conv_in_out_bufs != nullptr) {
            // This must come before the cache pass so that anything it writes to buffers is
            // covered, and it may return at once because no job has started.
            const HAL_RESULT r = chain.prepare_conv_in_out_bufs(halh);
            KESU_HAL_ENSURE(r == HAL_SUCCESS, r, "kesu_hal_process(), prepare_conv_in_out_bufs error");
        }
        keep_first(&result, kesu_hal_perform_cache_op_legacy(halh->job_set, profile_info, KESU_HAL_CACHE_FLUSH_INVALIDATE));
        uint32_t n = 0;
        for (kesu_hal_job_set_t *s = halh->job_set; s != nullptr && n < kMaxWalk; s = s->next, n++) {
            if (!is_hw_set(s)) {
                // Software steps read what the hardware jobs before them wrote.
                if (queue_busy(queue)) keep_first(&result, job_queue_wait_for_all_jobs_legacy(queue, profile_info));
                keep_first(&result, sw_job_list_process(static_cast<SW_JOB_base_t *>(s->sw_job_list), s->num_jobs,
                                                        nullptr, nullptr, halh->process_scratch_mem));
                continue;
            }
            if (queue != nullptr) {
                const kesu_job_legacy job{s, profile_info, halh->kesu_ptr};
                keep_first(&result, job_queue_push_job_legacy(queue, &job, 1, nullptr));
            } else if (halh->num_job_sets == 1) {
                // A single set writes straight into the caller's record. Several sets are each
                // measured apart and added, so two runs of 120 and 80 us add 200.
                keep_first(&result, offload_hw_jobs_legacy(halh->kesu_ptr, s, profile_info, nullptr));
            } else {
                kesu_hal_op_debug_info local{};
                keep_first(&result, offload_hw_jobs_legacy(halh->kesu_ptr, s, &local, nullptr));
                kesu_hal_accumulate_profiling_data(profile_info, &local);
            }
        }
        // The output copy and the packet collection below read what the cores wrote, so the queue
        // has to be empty first. The wait is made even after a failed push, since earlier jobs may
        // still be running.
        if (queue != nullptr) keep_first(&result, job_queue_wait_for_all_jobs_legacy(queue, profile_info));
        if (head->runtime_update_flag_global && chain.copy_conv_out2client_buf != nullptr)
            keep_first(&result, chain.copy_conv_out2client_buf(halh));
        if (p_totals != nullptr) collect_packets(halh, p_totals, profile_info);
    }
    // Skipped after a failed run, and the walk ends at the first entry that fails.
    if (result == HAL_SUCCESS) {
        uint32_t n = 0;
        for (kesu_hal_client_op_list_legacy *e = head; e != nullptr && n < kMaxWalk && result == HAL_SUCCESS;
             e = e->next, n++)
            result = kesu_hal_rnn_after_run(e);
    }
    // The totals are passed on for a multi-sequence run too, and a refusal by the driver does not
    // change the result.
    if (head->haldra_enabled) (void)kesu_set_coproc_profile_data(halh->kesu_ptr, p_totals);
    kesu_hal_process_profile_end_legacy(profile_info);
    return result;
}

}  // namespace hal_legacy
