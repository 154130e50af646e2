// Forward multi-sequence LSTM in repeat lists: step 0 runs on the chain built
// at initialisation, then every group of up to 256 steps runs on one copy of
// the step chain that the cores execute once plus its repeat count, moving the
// step addresses by the repeat increments. This file binds the buffers of all
// those chains (one start plan per chain) and re-aims them when the process
// scratch, which holds the input products of every step, moves.
#include "kesu_hal_legacy_rnn_internal.h"
#include "kesu_hw_cfg_intf.h"

namespace hal_legacy {
namespace {

using namespace rnn;

// Moves the view `n` nodes on; false when no record is left behind them.
bool move_view(kesu_hal_job_set_t *v, uint16_t n) {
    kesu_hal_job_set_t next;
    if (kesu_hal_advance_nodes_in_jobset_legacy(v, n, &next) != HAL_SUCCESS) return false;
    *v = next;
    return v->virt_addrs != nullptr;
}

}  // namespace

HAL_RESULT rnn::rpt_bind_weights(const kesu_hal_lstm_ctx_t *ctx, const kesu_hal_job_set_t *view,
                                 const kesu_hal_lstm *l) {
    if (ctx == nullptr || view == nullptr || l == nullptr) return HAL_FAIL;
    const kesu_hal_tensor_t *tw = l->layer.weight_tensor, *tr = l->weight_R;
    uint32_t W = 0, R = 0;
    if (tw == nullptr || tr == nullptr || kesu_hal_gemm_first_wgt_addr(tw, tw->meta_info, &W) != HAL_SUCCESS ||
        kesu_hal_gemm_first_wgt_addr(tr, tr->meta_info, &R) != HAL_SUCCESS)
        return HAL_FAIL;
    kesu_hal_job_set_t v = *view;
    const bool gemm_opt = ctx->is_using_multi_seq_gemm_opt != 0;
    const uint16_t J = gemm_opt ? 8 : 9;
    if (gemm_opt) {
        const uint16_t n1 = ctx->num_jobs_list[0].num_hw_jobs;
        if (hal_gemm_update_wgt_buffers(n1, W, &v) != HAL_SUCCESS || !move_view(&v, n1)) return HAL_FAIL;
    }
    const uint32_t chains = 1 + rpt_group_count(ctx->num_seq);
    for (uint32_t c = 0; c < chains; c++) {
        kesu_config_virt_addr_info_t *r = v.virt_addrs;
        if (r == nullptr) return HAL_FAIL;
        if (!gemm_opt) {
            r->weightAddr = W;
            r = r->next_virt_addr_info_ptr;
            if (r == nullptr) return HAL_FAIL;
        }
        r->weightAddr = R;
        if (c + 1 < chains && !move_view(&v, J)) return HAL_FAIL;
    }
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_multi_seq_rpt_ll_lstm_update_buf(kesu_hal_lstm_ctx_t *ctx, kesu_hal_job_set_t *view,
                                                     const lstm_io_bufs_t *b) {
    if (ctx == nullptr || view == nullptr || b == nullptr || view->virt_addrs == nullptr || ctx->num_seq < 2)
        return HAL_FAIL;
    const uint32_t S = ctx->num_seq, H = ctx->num_nodes, B = ctx->num_batch;
    const uint32_t x_stride = packed_bytes((uint64_t)ctx->num_input * B, ctx->input_dtype);
    const uint32_t h_stride = packed_bytes((uint64_t)B * H, ctx->out_dtype);
    const bool gemm_opt = ctx->is_using_multi_seq_gemm_opt != 0;
    kesu_hal_job_set_t v = *view;
    uint16_t J = 9;
    uint32_t w_out_stride = 0;
    if (gemm_opt) {
        // The input product of every step writes the whole scratch at once.
        const uint16_t n1 = ctx->num_jobs_list[0].num_hw_jobs;
        HAL_RESULT r = hal_gemm_update_buffers(n1, b->in[LSTM_IN], v.virt_addrs->weightAddr,
                                               b->out[LSTM_OUT_SCRATCH_BUF], &v);
        if (r != HAL_SUCCESS) return r;
        if (!move_view(&v, n1)) return HAL_FAIL;
        J = 8;
        w_out_stride = H * B * 16u;
    }
    uint32_t cur = 0;
    HAL_RESULT r = kesu_hal_lstm_buf_update_per_seq(v.virt_addrs, S, H, cur, x_stride, h_stride, b, gemm_opt,
                                                    w_out_stride);
    if (r != HAL_SUCCESS) return r;
    cur = 1;
    bool more = move_view(&v, J);
    const uint32_t groups = rpt_group_count(S);
    for (uint32_t g = 0; g < groups && more; g++) {
        r = kesu_hal_lstm_buf_update_per_seq(v.virt_addrs, S, H, cur, x_stride, h_stride, b, gemm_opt, w_out_stride);
        if (r != HAL_SUCCESS) return r;
        cur += (uint32_t)rpt_group_repeats(S, g) + 1u;
        if (g + 1 < groups) more = move_view(&v, J);
    }
    KESU_HAL_ENSURE(cur == S, HAL_FAIL, "ERR Invalide state curr_seq_num %u num_seq = %u\n", cur, S);
    return HAL_SUCCESS;
}

HAL_RESULT rnn::rpt_rebind(kesu_hal_lstm_ctx_t *ctx, kesu_hal_job_set_t *view, const lstm_io_bufs_t *b) {
    const HAL_RESULT r = kesu_hal_multi_seq_rpt_ll_lstm_update_buf(ctx, view, b);
    // The chains go back to the buffers they had; the first failure is the result.
    if (r != HAL_SUCCESS) (void)kesu_hal_multi_seq_rpt_ll_lstm_update_buf(ctx, view, &ctx->lstm_bufs);
    return r;
}

HAL_RESULT kesu_hal_lstm_reinit_process_scratch(kesu_hal_job_set_t *view, kesu_hal_client_op_list_legacy *entry,
                                                void *scratch, uint32_t size) {
    kesu_hal_lstm_ctx_t *ctx = lstm_ctx(entry);
    if (ctx == nullptr) return HAL_FAIL;
    // Without the all-steps input product the step chain keeps its
    // intermediate values in the layer's own step buffers.
    if (!ctx->is_using_multi_seq_gemm_opt) return HAL_SUCCESS;
    const uint32_t need = kesu_hal_lstm_scratch_size_gemm_opt(ctx->num_nodes, ctx->num_seq, ctx->num_batch);
    KESU_HAL_ENSURE(size >= need, HAL_FAIL,
                    "ERR kesu_hal_lstm_reinit_process_scratch(): Received less scratch size req %u Required %u\n", size,
                    need);
    uint32_t addr = 0;
    if (scratch == nullptr || addr32(scratch, &addr) != HAL_SUCCESS) return HAL_FAIL;
    if (addr == ctx->lstm_bufs.out[LSTM_OUT_SCRATCH_BUF]) return HAL_SUCCESS;
    lstm_io_bufs_t b = ctx->lstm_bufs;
    b.out[LSTM_OUT_SCRATCH_BUF] = addr;
    const HAL_RESULT r = rpt_rebind(ctx, view, &b);
    if (r != HAL_SUCCESS) return r;
    ctx->lstm_bufs = b;
    return HAL_SUCCESS;
}


// ---- Repeat-list chains ------------------------------------------------------------------

namespace {

void set_cache(kesu_config_virt_addr_info_t *r, uint32_t shift, uint32_t v) { set_cache_field(&r->flags, shift, v); }

// The repeat fields of one group's chain: increments of the step addresses,
// the count on every node, the list's start on its first node and end on its last.
HAL_RESULT set_group_repeats(kesu_config_virt_addr_info_t *first, uint32_t J, bool gemm_opt, uint8_t count,
                             uint32_t x_step, uint32_t h_step, uint32_t w_step) {
    kesu_config_virt_addr_info_t *r = first;
    for (uint32_t i = 0; i < J; i++, r = r->next_virt_addr_info_ptr) {
        if (r == nullptr || r->config_ptr == nullptr) return HAL_FAIL;
        uint32_t in = 0, out = 0;
        if (i == 0) in = gemm_opt ? h_step : x_step;
        if (!gemm_opt && i == 1) in = h_step;
        if (gemm_opt && (i == 1 || i == 2)) in = w_step;
        if (i == J - 1) out = h_step;
        const HAL_RESULT res = from_core(
            set_cfg_repeat_job_params(r->config_ptr, count, in, 0, out, 0, 0, i == 0 ? 1 : 0, i == J - 1 ? 1 : 0));
        if (res != HAL_SUCCESS) return res;
        r->config_repeat_cnt = count;
    }
    return HAL_SUCCESS;
}

kesu_hal_job_set_t *last_set(kesu_hal_cfg *op) {
    kesu_hal_job_set_t *s = op->job_set;
    while (s != nullptr && s->next != nullptr) s = s->next;
    return s;
}

}  // namespace

HAL_RESULT kesu_hal_lstm_merge_jobs(kesu_hal_cfg *op, kesu_config_virt_addr_info_t *copy, uint32_t J, bool own_set,
                                    Kesu_HAL_SimpleMemMgr *smm) {
    kesu_hal_job_set_t *cur = last_set(op);
    if (cur == nullptr || cur->virt_addrs == nullptr || copy == nullptr) return HAL_FAIL;
    if (!own_set) {
        kesu_config_virt_addr_info_t *last = kesu_hal_advance_virt_addr_list_by_legacy(cur->virt_addrs, (uint16_t)(cur->num_jobs - 1));
        if (last == nullptr || last->config_ptr == nullptr) return HAL_FAIL;
        const uint64_t next = reinterpret_cast<uintptr_t>(copy->config_ptr);
        if (hw_cfg_set_nextCfg(last->config_ptr, &next, 0) != ::HAL_SUCCESS) return HAL_FAIL;
        hw_cfg_set_last_node(last->config_ptr, 0);
        last->next_virt_addr_info_ptr = copy;
        cur->num_jobs = (uint16_t)(cur->num_jobs + J);
    } else {
        auto *set = static_cast<kesu_hal_job_set_t *>(
            kesu_hal_smm_malloc_algn_legacy(smm, (uint32_t)sizeof(kesu_hal_job_set_t), alignof(kesu_hal_job_set_t)));
        KESU_HAL_ENSURE(set != nullptr, HAL_FAIL, "ERR kesu_hal_lstm_merge_jobs(): no memory for a job set");
        *set = *cur;
        set->num_jobs = (uint16_t)J;
        set->virt_addrs = copy;
        set->job_list = (uint32_t)(reinterpret_cast<uintptr_t>(copy->config_ptr) / 64u);
        set->next = nullptr;
        cur->next = set;
        op->num_job_sets = (uint16_t)(op->num_job_sets + 1);
    }
    if (op->op_list != nullptr) op->op_list->num_jobs = (uint16_t)(op->op_list->num_jobs + J);
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_lstm_create_multi_seq_jobset(kesu_hal_cfg *op, kesu_hal_lstm_ctx_t *ctx, bool gemm_opt,
                                                 Kesu_HAL_SimpleMemMgr *smm, Kesu_HAL_SimpleMemMgr *smm_cfg) {
    if (op == nullptr || ctx == nullptr || op->job_set == nullptr || ctx->num_seq < 2) return HAL_FAIL;
    ctx->is_using_rpt_ll = 1;
    ctx->is_async_enabled = 0;
    ctx->is_using_multi_seq_gemm_opt = gemm_opt ? 1 : 0;
    const uint32_t S = ctx->num_seq, H = ctx->num_nodes, B = ctx->num_batch;
    const uint32_t x_step = packed_bytes((uint64_t)ctx->num_input * B, ctx->input_dtype);
    const uint32_t h_step = packed_bytes((uint64_t)H * B, ctx->out_dtype);
    const uint32_t w_step = H * B * 4u * 4u;
    const uint32_t J = gemm_opt ? 8 : 9;
    kesu_config_virt_addr_info_t *first = op->job_set->virt_addrs;
    if (gemm_opt) {
        // The step chain follows the input product of every step, which may
        // end its own job set (a repeated product node is not linked to the
        // next node): step over its nodes across job sets.
        kesu_hal_job_set_t v = *op->job_set;
        KESU_HAL_ENSURE(move_view(&v, ctx->num_jobs_list[0].num_hw_jobs), HAL_FAIL,
                        "ERR kesu_hal_lstm_create_multi_seq_jobset(): no step chain after the %u nodes of the input "
                        "product",
                        (unsigned)ctx->num_jobs_list[0].num_hw_jobs);
        first = v.virt_addrs;
    }
    if (first == nullptr) return HAL_FAIL;
    if (!gemm_opt) {
        // Step 0's chain cleans its input and the products' results for the
        // host and invalidates the state it reads; the groups need none.
        kesu_config_virt_addr_info_t *r = first;
        for (uint32_t i = 0; i < J && r != nullptr; i++, r = r->next_virt_addr_info_ptr) {
            set_cache(r, KESU_CACHE_WEIGHT_SHIFT, 0);
            set_cache(r, KESU_CACHE_INPUT_SHIFT, i == 0 ? 1 : (i == 4 ? 3 : 0));
            set_cache(r, KESU_CACHE_OUTPUT_SHIFT, (i == 0 || i == 1 || i == 8) ? 3 : 0);
        }
    }
    const uint32_t groups = rpt_group_count(S);
    for (uint32_t g = 0; g < groups; g++) {
        kesu_config_virt_addr_info_t *copy = kesu_hal_copy_per_seq_jobs(first, J, smm, smm_cfg);
        if (copy == nullptr) return HAL_FAIL;
        HAL_RESULT r = set_group_repeats(copy, J, gemm_opt, rpt_group_repeats(S, g), x_step, h_step, w_step);
        if (r == HAL_SUCCESS) r = kesu_hal_lstm_merge_jobs(op, copy, J, g > 0, smm);
        if (r != HAL_SUCCESS) return r;
    }
    // Only the last node of every job set ends it and raises the interrupt.
    for (kesu_hal_job_set_t *s = op->job_set; s != nullptr; s = s->next) {
        kesu_config_virt_addr_info_t *r = s->virt_addrs;
        for (uint32_t i = 0; i < s->num_jobs && r != nullptr; i++, r = r->next_virt_addr_info_ptr)
            if (i + 1 < s->num_jobs) hw_cfg_set_last_node(r->config_ptr, 0);
            else set_cfg_last_node(r->config_ptr);
    }
    return HAL_SUCCESS;
}

}  // namespace hal_legacy
