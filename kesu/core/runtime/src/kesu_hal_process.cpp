// Running a committed op: buffer binding by layer type, incremental
// convolution preparation, submission of the chain's job sets, the
// coprocessor profiling pass with its events, and reset.
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hal_process.h"
#include "kesu_hal_recurrent.h"
#include "kesu_hal_walk.h"
#include "kesu_hw_cfg_intf.h"

namespace {

// Set-I/O turns the caller's buffer tables into addresses in an op's nodes, and process then runs
// those nodes. Binding goes through kesu_hal_op_set_io, which picks a routine by layer type, binds
// the clear node if the op uses one, and translates addresses once the op is committed. bound_bufs
// and the tensor addresses stay on the op between calls, so a later binding may leave out a buffer
// given earlier. kesu_hal_process updates incremental row indices, does the cache operation,
// submits the job sets in order, waits for them, and only then collects cycle counts.
constexpr uint32_t kMaxChainOps = 65535;
constexpr uint32_t kProfilingFlags = HAL_CLIENT_CFG_COPROC_PROFILING | HAL_CLIENT_CFG_HALDRA_PROFILING;

// A missing table, a missing array and an index past num_buffs all give 0, which the binding code
// reads as "not given in this call".
uint64_t buf_addr(const io_buffs *b, uint32_t i) {
    if (b == nullptr || b->buffs == nullptr || i >= b->num_buffs) return 0;
    return reinterpret_cast<uintptr_t>(b->buffs[i].mem_ptr);
}
uint32_t buf_mem_type(const io_buffs *b, uint32_t i) {
    if (b == nullptr || b->buffs == nullptr || i >= b->num_buffs) return 0;
    return b->buffs[i].mem_type;
}

// The buffers the first `num_nodes` nodes need (KESU_HAL_OFF_ bits).
uint32_t buffers_needed(kesu_hal_job_set_t *first, uint32_t num_nodes) {
    // Input and output are required whatever the nodes' masks say; the walk can only add weight,
    // bias and post-processing bits.
    uint32_t need = KESU_HAL_OFF_IN | KESU_HAL_OFF_OUT;
    for (kesu_hal_node_cursor cur(first, num_nodes); !cur.done(); cur.next()) need |= kesu_hal_node_buf_mask(cur.cfg());
    return need;
}

// Refuses a binding that would leave a needed buffer at its initialisation
// offset (an offset is not an address the driver may use).
HAL_RESULT check_bound(const kesu_hal_client_op_list *op, uint32_t need, uint32_t given) {
    // A buffer counts as present if an earlier binding recorded it or this call supplies it. With
    // need 0b00111, bound_bufs 0b00010 and given 0b00001, the missing mask is 0b00100, so the
    // output is reported.
    return kesu_hal_report_never_bound(op, need & ~(op->bound_bufs | given));
}

// Gamma comes from input slot 1 and beta from slot 2, for layer normalization only; softmax passes
// 0 for both. Neither takes part in the bound check, which covers input and output alone.
HAL_RESULT softmax_layernorm_set_io(kesu_hal_client_op_list *op, const io_buffs *in, const io_buffs *out) {
    const bool ln = op->layer_type == KESU_HAL_LAYERNORM;
    uint64_t input = buf_addr(in, 0), output = buf_addr(out, 0);
    const uint64_t gamma = ln ? buf_addr(in, 1) : 0, beta = ln ? buf_addr(in, 2) : 0;
    const uint32_t given = (input ? KESU_HAL_OFF_IN : 0) | (output ? KESU_HAL_OFF_OUT : 0);
    if (check_bound(op, KESU_HAL_OFF_IN | KESU_HAL_OFF_OUT, given) != HAL_SUCCESS) return HAL_FAIL;
    // The check above has passed, so a 0 here means the buffer was bound by an earlier call and
    // its recorded address is reused.
    if (input == 0) input = op->in_tensor_data;
    if (output == 0) output = op->out_tensor_data;
    if (kesu_hal_softmax_layernorm_setio(op, op->job_set, input, output, beta, gamma) != HAL_SUCCESS) return HAL_FAIL;
    // Recorded only after the nodes took the addresses, so a failed call does not make a later one
    // believe the buffer is bound.
    op->bound_bufs |= (uint8_t)given;
    return HAL_SUCCESS;
}

// The clear node works in place on the op's output: both of its addresses become out_tensor_data,
// so that field must already hold the current output address. An op without such a node, or with a
// node of another operation type, is an error.
HAL_RESULT sb_clear_job_set_io(kesu_hal_client_op_list *op) {
    kesu_config_virt_addr_info_t *node = kesu_hal_op_clear_node(op);
    if (node != nullptr) {
        switch (hw_cfg_get_op_type(node->config_ptr)) {
        case 7: case 8: case 9: case 13: case 18: case 19:
            node->inputAddr = op->out_tensor_data;
            node->outputAddr = op->out_tensor_data;
            return HAL_SUCCESS;
        default:
            break;
        }
    }
    kesu_hal_err("kesu_hal_ubuf_sb_clear_job_set_io: Error in setting IO address");
    return HAL_FAIL;
}

// The returned pointer lies inside op_record and is not owned by the caller. The offset counts
// from the end of the fixed metadata, so an offset of 0 names the first byte after it. Null means
// the op is not incremental.
const Conv_incremental_info *incremental_block(const kesu_hal_client_op_list *op) {
    if (op->op_record_id != CONV_METADATA_V0) return nullptr;
    const auto *meta = static_cast<const kesu_hal_conv_op_metadata *>(op->op_record);
    if (!conv_meta_is_incremental(meta)) return nullptr;
    // The record check at op initialisation keeps the block inside the record.
    return reinterpret_cast<const Conv_incremental_info *>(reinterpret_cast<const uint8_t *>(meta) +
                                                           sizeof(*meta) + meta->incrml_info_offset);
}

bool is_conv_layer(uint8_t t) { return kesu_hal_layer_is_conv_set(t); }

// Node packets are 32 bytes; the completion data sits in bytes 2-7 and 31.
void coproc_pass(kesu_hal_client_op_list *head, kesu_job_coproc_profile_info *totals) {
    kesu_hal_per_client *client = head->hal_ctx;
    const kesu_hal_event_cb *cb = client->p_cb_info;
    const char *who = "kesu_hal_accum_send_coproc_data";
    uint32_t n = 0;
    // The limit on the op count ends the walk even if the list were linked into a loop.
    for (kesu_hal_client_op_list *op = head; op != nullptr && n < kMaxChainOps; op = op->next, n++) {
        // Node indices restart for each op but run on across the job sets within it, matching
        // total_nodes, which is also per op.
        uint16_t idx = 0;
        for (kesu_hal_node_cursor cur(op->job_set, op->num_jobs); !cur.done(); cur.next(), idx++) {
            uint32_t core = 0, done = 0, wait = 0;
            // One unreadable node ends the whole pass; totals keeps what was added before it, and
            // no further events are sent.
            if (kesu_hal_node_coproc_cycles(cur.node, who, &core, &done, &wait) != HAL_SUCCESS) return;
            // The repeat field counts extra runs: 0 means the node ran once, 3 means four times.
            // Only node_count is scaled by it; the cycle figures are added as read.
            const uint32_t times = (uint32_t)cur.node->config_repeat_cnt + 1;
            totals->node_count[core] += times;
            totals->total_node_done_cycle[core] += done;
            totals->total_dma_rd_wait_cycle[core] += wait;
            // The totals are already updated at this point, so a client without a callback still
            // gets them.
            if (cb == nullptr || cb->callback == nullptr) continue;
            // Zeroed for each node, so that of the per-core cycle entries only the one for this
            // node's core is filled in.
            hal_event_runtime_coproc_info info{};
            info.layer_index = op->layer_index;
            info.node_idx = idx;
            info.total_nodes = op->num_jobs;
            info.linked_list_id = cur.set->jobset_id;
            info.num_repeat = cur.node->config_repeat_cnt;
            info.total_node_done_cycle[core] = done;
            info.total_dma_rd_wait_cycle[core] = wait;
            (void)cb->callback(HAL_EVENT_RUNTIME_COPROC_INFO, &info, cb->user_ptr);
        }
    }
}

}  // namespace

// ---- Set-I/O --------------------------------------------------------------------------

HAL_RESULT kesu_hal_report_never_bound(const kesu_hal_client_op_list *op, uint32_t missing) {
    if (missing == 0) return HAL_SUCCESS;
    // The order follows the KESU_HAL_OFF_ bits, bit 0 first. A mask of 0b01010 logs one line for
    // the weight and one for the bias before failing.
    static const char *const names[5] = {"input", "weight", "output", "bias", "post-processing"};
    for (uint32_t i = 0; i < 5; i++)
        if ((missing >> i) & 1u)
            kesu_hal_err("kesu_hal_op_set_io: layer %u needs a %s buffer that was never bound", op->layer_index,
                         names[i]);
    return HAL_FAIL;
}

HAL_RESULT kesu_hal_super_op_update_io_buffers(uint32_t num_nodes, uint64_t input, uint64_t weight, uint64_t bias,
                                               uint64_t pp, uint64_t output, kesu_hal_job_set_t *first) {
    if (first == nullptr || first->virt_addrs == nullptr) return HAL_FAIL;
    // Each buffer's base is its first user's current address: a node that does
    // not use a buffer never had that field moved, so taking it from node 0
    // would add the whole buffer address again on every binding.
    uint64_t base[KESU_HAL_NUM_BUFS];
    // The bases must be read before the loop, which overwrites the very fields they come from.
    // With input addresses 0x100 and 0x180 and a new input of 0x5000, the nodes get 0x5000 and
    // 0x5080; binding 0x9000 next gives 0x9000 and 0x9080.
    kesu_hal_first_user_offsets(first, num_nodes, base);
    const uint64_t b_in = base[KESU_HAL_BUF_IN], b_out = base[KESU_HAL_BUF_OUT], b_w = base[KESU_HAL_BUF_WGT],
                   b_b = base[KESU_HAL_BUF_BIAS], b_pp = base[KESU_HAL_BUF_PP];
    uint32_t done = 0;
    for (kesu_hal_node_cursor cur(first, num_nodes); !cur.done(); cur.next(), done++) {
        kesu_config_virt_addr_info_t *n = cur.node;
        uint32_t given = 0;
        if (input) given |= KESU_HAL_OFF_IN;
        if (output) given |= KESU_HAL_OFF_OUT;
        if (weight) given |= KESU_HAL_OFF_WGT;
        if (bias) given |= KESU_HAL_OFF_BIAS;
        if (pp) given |= KESU_HAL_OFF_PP;
        // Only buffers that are both supplied and used by the node are moved. The sums passed
        // below for the others are meaningless, and this mask keeps them out of the node.
        const uint32_t which = given & kesu_hal_node_buf_mask(cur.cfg());
        // A node that reads no weight keeps no weight address: a walk's
        // offset left in the field would reach the driver as an address.
        if (!hw_cfg_is_elem_const_enabled(cur.cfg()) && !kesu_hal_node_reads_wgt(cur.cfg())) n->weightAddr = 0;
        // Each address keeps its place relative to its buffer's first user.
        if (kesu_hal_set_node_offsets(n, which, n->inputAddr - b_in + input, n->weightAddr - b_w + weight,
                                      n->outputAddr - b_out + output, n->biasAddr - b_b + bias,
                                      n->batchNormParamAddr - b_pp + pp) != HAL_SUCCESS)
            return HAL_FAIL;
    }
    // A chain that ends before num_nodes nodes is an error, although the nodes it did reach have
    // been rebound by then.
    KESU_HAL_ENSURE(done >= num_nodes, HAL_FAIL, "hal_super_update_io_buffers(): Failed to update all the virt_addrs");
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_super_op_set_io_buffers(kesu_hal_client_op_list *op, const io_buffs *inputs,
                                            const io_buffs *outputs) {
    // The caller's input table runs input, weight, bias, post-processing, whereas the bits put
    // output third. Hence inputs slot 2 lands in addr[3] and slot 3 in addr[4].
    const uint64_t addr[5] = {buf_addr(inputs, 0), buf_addr(inputs, 1), buf_addr(outputs, 0), buf_addr(inputs, 2),
                              buf_addr(inputs, 3)};  // KESU_HAL_OFF_ bit order
    const uint32_t mt[5] = {buf_mem_type(inputs, 0), buf_mem_type(inputs, 1), buf_mem_type(outputs, 0),
                            buf_mem_type(inputs, 2), buf_mem_type(inputs, 3)};
    uint32_t given = 0;
    for (uint32_t i = 0; i < 5; i++)
        if (addr[i] != 0) given |= 1u << i;
    // The clear node is left out of the count, as it follows the output address and is bound
    // separately by sb_clear_job_set_io.
    const uint32_t nodes = kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op);
    // Done before any node is touched, so a refused binding leaves the op as it was.
    if (check_bound(op, buffers_needed(op->job_set, nodes), given) != HAL_SUCCESS) return HAL_FAIL;
    if (kesu_hal_super_op_update_io_buffers(nodes, addr[0], addr[1], addr[3], addr[4], addr[2], op->job_set) !=
        HAL_SUCCESS)
        return HAL_FAIL;
    // The op's record of what is bound: addresses and the low bit of each
    // buffer's memory type (mem_types bits: in 0, wgt 1, out 2, offset 3, pp 4).
    static const uint8_t mem_bit[5] = {0, 1, 2, 3, 4};
    // Buffers absent from this call keep their old memory type bit. For example, mem_types 0b00101
    // with a weight of type 1 becomes 0b00111.
    for (uint32_t i = 0; i < 5; i++) {
        if (addr[i] == 0) continue;
        op->mem_types = (uint8_t)((op->mem_types & ~(1u << mem_bit[i])) | ((mt[i] & 1u) << mem_bit[i]));
    }
    op->bound_bufs |= (uint8_t)given;
    uint32_t a32 = 0;
    // Each recorded address changes only if the buffer was given and kesu_hal_addr32 succeeds. The
    // output address stored here is what the clear node is bound to afterwards.
    if (addr[0] && kesu_hal_addr32(addr[0], &a32) == HAL_SUCCESS) op->in_tensor_data = a32;
    if (addr[1] && kesu_hal_addr32(addr[1], &a32) == HAL_SUCCESS) op->wgt_tensor_data = a32;
    if (addr[2] && kesu_hal_addr32(addr[2], &a32) == HAL_SUCCESS) op->out_tensor_data = a32;
    return HAL_SUCCESS;
}

// The order matters: the layer's own nodes are bound first, then the clear node, which reads the
// output address, and translation comes last because it has to see the final virtual addresses. An
// op that is not committed stops at virtual addresses.
HAL_RESULT kesu_hal_op_set_io(kesu_hal_client_op_list *op, const io_buffs *inputs, const io_buffs *outputs) {
    KESU_HAL_ENSURE(op != nullptr && op->hal_ctx != nullptr && op->offline_meta != nullptr && op->job_set != nullptr,
                    HAL_FAIL, "Invalid pointer error");
    HAL_RESULT result;
    switch (op->layer_type) {
    case KESU_HAL_LSTM:
        result = kesu_hal_lstm_setio(op, inputs, outputs);
        break;
    case KESU_HAL_GRU:
        result = kesu_hal_gru_setio(op, inputs, outputs);
        break;
    case KESU_HAL_SOFTMAX:
    case KESU_HAL_LAYERNORM:
        result = softmax_layernorm_set_io(op, inputs, outputs);
        break;
    case KESU_HAL_GLOBAL_AVERAGE_POOL:
        return HAL_UNSUPPORTED_FEATURE;
    default:
        if (op->layer_type >= KESU_HAL_TYPE_MAX) return HAL_UNSUPPORTED_FEATURE;
        if (op->layer_type == KESU_HAL_SUB_SUPER && op->op_record_id == ELEMWISE_METADATA_V0 && inputs != nullptr &&
            inputs->buffs != nullptr && inputs->num_buffs >= 2) {
            kesu_hal_elemwise_op_metadata e;
            std::memcpy(&e, op->op_record, sizeof(e));
            if (!((e.flags0 >> 1) & 1u)) {  // is_wgt_scalar clear: the nodes take the operands swapped
                // The swap is made on a local copy, so the caller's table stays untouched. Given
                // {A, B}, the nodes take B as input and A as weight, and the bound bits and error
                // messages follow that view: a null A is reported as a missing weight.
                io_buff swapped[4];
                const uint32_t n = inputs->num_buffs < 4 ? inputs->num_buffs : 4;
                std::memcpy(swapped, inputs->buffs, n * sizeof(io_buff));
                const io_buff t = swapped[0];
                swapped[0] = swapped[1];
                swapped[1] = t;
                const io_buffs local = {(uint8_t)n, swapped};
                result = kesu_hal_super_op_set_io_buffers(op, &local, outputs);
                break;
            }
        }
        result = kesu_hal_super_op_set_io_buffers(op, inputs, outputs);
        break;
    }
    if (result != HAL_SUCCESS) return result;
    if (meta_is_using_sb_clear_node(op->offline_meta) && sb_clear_job_set_io(op) != HAL_SUCCESS) return HAL_FAIL;
    if (op->is_op_committed && kesu_hal_translate_va_to_pa_op(op) != HAL_SUCCESS) return HAL_FAIL;
    if (op->is_op_committed && kesu_hal_recurrent_translate_init_jobs(op) != HAL_SUCCESS) return HAL_FAIL;
    return HAL_SUCCESS;
}

// ---- Process ----------------------------------------------------------------------------

HAL_RESULT prepare_conv_in_out_bufs(kesu_hal_client_op_list *head) {
    uint32_t n = 0;
    for (kesu_hal_client_op_list *op = head; op != nullptr && n < kMaxChainOps; op = op->next, n++) {
        if (!is_conv_layer(op->layer_type)) continue;
        // Ops without an incremental block keep their row indices as they are.
        const Conv_incremental_info *inc = incremental_block(op);
        if (inc == nullptr) continue;
        kesu_hal_job_set_t *set = op->job_set;
        KESU_HAL_ENSURE(set != nullptr && set->job_list_type == 0 && set->virt_addrs != nullptr, HAL_FAIL,
                        "prepare_conv_in_out_bufs(), job_list_type %d\n", set ? set->job_list_type : -1);
        Conv_incremental_info blk;
        std::memcpy(&blk, inc, sizeof(blk));
        Kesu_HW_Config_V6 *first = set->virt_addrs->config_ptr;
        uint32_t in_idx = 0, out_idx = 0;
        // For these layers a non-null op_info acts as a one-shot mark. Clearing it makes the
        // following run advance the rows instead of starting over.
        if (op->op_info != nullptr) {
            op->op_info = nullptr;  // the first frame after a reset starts at row 0
        } else {
            // Both widths are divisors below, so a zero must be refused first.
            KESU_HAL_ENSURE(blk.full_in_w != 0 && blk.full_out_w != 0, HAL_FAIL,
                            "prepare_conv_in_out_bufs(), incremental widths %u, %u\n", blk.full_in_w, blk.full_out_w);
            // The current row lives in the first node's configuration, not on the op. With
            // full_in_w of 5, a stored row 3 becomes 4 and the run after that wraps to 0.
            in_idx = (hw_cfg_get_row_idx_in(first) + 1u) % blk.full_in_w;
            out_idx = (hw_cfg_get_row_idx_out(first) + 1u) % blk.full_out_w;
        }
        const auto *meta = static_cast<const kesu_hal_conv_op_metadata *>(op->op_record);
        // With split information present all the op's nodes receive the same row pair; otherwise
        // only the first node does.
        const uint32_t nodes = conv_meta_split_info_present(meta) ? op->num_jobs : 1u;
        for (kesu_hal_node_cursor cur(set, nodes); !cur.done(); cur.next()) {
            if (hw_cfg_set_row_idx_in(cur.node->config_ptr, in_idx) != HAL_SUCCESS ||
                hw_cfg_set_row_idx_out(cur.node->config_ptr, out_idx) != HAL_SUCCESS)
                return HAL_FAIL;
        }
    }
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_process(kesu_hal_client_op_list *op, kesu_hal_profile_info *profile) {
    KESU_HAL_ENSURE(op != nullptr && op->hal_ctx != nullptr && op->job_set != nullptr, HAL_FAIL,
                    "Invalid pointer error");
    kesu_hal_per_client *client = op->hal_ctx;
    // Every return from here on has to pass through kesu_hal_process_profile_end, so a new early
    // exit needs that call as well.
    kesu_hal_process_profile_start(profile);
    kesu_jobQ_t *queue = client->jobQ;
    // Asynchronous submission is used only when there is a second job set and a queue exists; a
    // lone set is pushed with the flag at 0 and needs no wait.
    const uint8_t use_async = op->job_set->next != nullptr && queue != nullptr ? 1 : 0;
    const uint32_t profiling = client->client_config.flags & kProfilingFlags;
    kesu_job_coproc_profile_info totals{};

    const Kesu_HW_Config_V6 *first = kesu_hal_get_hw_cfg_ptr(op->job_set);
    if (first != nullptr && hw_cfg_is_conv_op_type(first) && prepare_conv_in_out_bufs(op) != HAL_SUCCESS) {
        kesu_hal_err("kesu_hal_process(), prepare_conv_in_out_bufs error");
        kesu_hal_process_profile_end(profile);
        return HAL_FAIL;
    }

    HAL_RESULT result = kesu_hal_recurrent_before_run(op);
    if (result != HAL_SUCCESS) {
        kesu_hal_process_profile_end(profile);
        return result;
    }
    // This path submits its own jobs and fills totals itself, so it skips the cache operation, the
    // push loop and coproc_pass below. The recurrent after-run step still follows on success.
    if (kesu_hal_is_multi_seq_recurrent_wo_rpt_ll(op)) {
        result = kesu_hal_process_multi_seq_recurrent(op, profile, &totals);
        if (result == HAL_SUCCESS) result = kesu_hal_recurrent_after_run(op);
        if (client->client_config.flags & HAL_CLIENT_CFG_HALDRA_PROFILING) {
            (void)kesu_set_coproc_profile_data(client->kesu_drv_ptr, &totals);
            kesu_hal_err("kesu_hal_send_coproc_data(): is not implemented \n");
        }
        kesu_hal_process_profile_end(profile);
        return result;
    }
    result = kesu_hal_perform_cache_op(op->job_set, profile, KESU_HAL_CACHE_FLUSH_INVALIDATE);
    if (result == HAL_SUCCESS) {
        uint32_t n = 0;
        for (kesu_hal_job_set_t *set = op->job_set; set != nullptr && n < kMaxChainOps; set = set->next, n++) {
            // Sets with any other list type are passed over without ending the walk.
            if (set->job_list_type != 0) continue;
            const kesu_job job = {set, profile, client->kesu_drv_ptr};
            // After a failure the layer has failed: later job sets would only
            // consume its stale output, so nothing more is submitted.
            if (kesu_hal_job_queue_push_job(queue, &job, use_async, nullptr) != HAL_SUCCESS) {
                result = HAL_FAIL;
                break;
            }
        }
    }
    // The wait also happens after a failed push, because sets queued earlier still refer to this
    // op's job sets and to profile. A failure found here fails the run even if every push
    // succeeded.
    if (use_async && kesu_hal_job_queue_wait_for_all_jobs(queue) != HAL_SUCCESS) result = HAL_FAIL;
    if (result == HAL_SUCCESS) result = kesu_hal_recurrent_after_run(op);

    // The cycle counts are read from the nodes' completion data, so this must stay behind the wait
    // and is skipped for a failed run.
    if (result == HAL_SUCCESS && profiling) {
        kesu_hal_coproc_profile_start(profile);
        coproc_pass(op, &totals);
        kesu_hal_coproc_profile_end(profile);
        if (client->client_config.flags & HAL_CLIENT_CFG_HALDRA_PROFILING) {
            (void)kesu_set_coproc_profile_data(client->kesu_drv_ptr, &totals);
            kesu_hal_err("kesu_hal_send_coproc_data(): is not implemented \n");
        }
    }
    kesu_hal_process_profile_end(profile);
    return result;
}

// Layer types not listed have nothing done to them and report success, so a caller can reset an op
// without looking at its type first.
HAL_RESULT kesu_hal_op_reset(kesu_hal_client_op_list *op) {
    if (op == nullptr) return HAL_FAIL;
    switch (op->layer_type) {
    case KESU_HAL_LSTM:
    case KESU_HAL_GRU:
        return kesu_hal_recurrent_reset(op);
    case KESU_HAL_CONVOLUTION_SUPER:
    case KESU_HAL_CONVTRANSPOSE_SUPER:
    case KESU_HAL_MAX_POOL_SUPER:
    case KESU_HAL_AVERAGE_POOL_SUPER:
        return kesu_hal_conv_reset(op);
    default:
        return HAL_SUCCESS;
    }
}

// count is in elements, not bytes: 4 elements of type 6 write 8 bytes. The zero point is cut to
// the element width, so -128 fills one-byte elements with 0x80. An unlisted type is logged and
// leaves the buffer unchanged.
void kesu_hal_data_set_zero(void *buf, uint32_t count, int32_t zero_point, uint32_t hal_datatype) {
    if (buf == nullptr) return;
    switch (hal_datatype) {
    case 3: case 11:
        std::memset(buf, (uint8_t)zero_point, count);
        break;
    case 6: case 14: {
        const uint16_t v = (uint16_t)zero_point;
        // Copying bytes puts no alignment demand on buf, and the 64-bit product keeps the offset
        // from wrapping once i reaches 2^31.
        for (uint32_t i = 0; i < count; i++) std::memcpy(static_cast<uint8_t *>(buf) + 2ull * i, &v, 2);
        break;
    }
    case 7: case 15: {
        const uint32_t v = (uint32_t)zero_point;
        for (uint32_t i = 0; i < count; i++) std::memcpy(static_cast<uint8_t *>(buf) + 4ull * i, &v, 4);
        break;
    }
    default:
        kesu_hal_err("Invalid tensor data type: %d.\n\n", (int)hal_datatype);
        break;
    }
}
