// Forward multi-sequence LSTM in repeat lists: step 0 runs on the chain built
// at initialisation, then every group of up to 256 steps runs on one copy of
// the step chain that the cores execute once plus its repeat count, moving the
// step addresses by the repeat increments. This file binds the buffers of all
// those chains (one start plan per chain) and re-aims them when the process
// scratch, which holds the input products of every step, moves.
#include "kesu_hal_legacy_rnn_internal.h"

namespace hal_legacy {
namespace {

using namespace rnn;

kesu_hal_lstm_ctx_t *lstm_ctx_of(const kesu_hal_client_op_list_legacy *e) {
    return e && e->layer_type == KESU_HAL_LSTM ? static_cast<kesu_hal_lstm_ctx_t *>(e->op_info) : nullptr;
}

// Moves the view `n` nodes on; false when no record is left behind them.
bool move_view(kesu_hal_job_set_t *v, uint16_t n) {
    kesu_hal_job_set_t next;
    if (kesu_hal_advance_nodes_in_jobset_legacy(v, n, &next) != HAL_SUCCESS) return false;
    *v = next;
    return v->virt_addrs != nullptr;
}

}  // namespace

HAL_RESULT kesu_hal_multi_seq_rpt_ll_lstm_update_buf(kesu_hal_lstm_ctx_t *ctx, kesu_hal_job_set_t *view,
                                                     const lstm_io_bufs_t *b) {
    if (ctx == nullptr || view == nullptr || b == nullptr || view->virt_addrs == nullptr || ctx->num_seq < 2)
        return HAL_FAIL;
    const uint32_t S = ctx->num_seq, H = ctx->num_nodes, B = ctx->num_batch;
    kesu_hal_lstm_split_info split{};
    kesu_hal_lstm_get_split_info(S, &split);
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
    kesu_hal_lstm_buf_update_per_seq(v.virt_addrs, S, H, cur, x_stride, h_stride, b, gemm_opt, w_out_stride);
    cur = 1;
    bool more = move_view(&v, J);
    for (uint32_t g = 0; g < split.max_rpt_seq_jobs && more; g++) {
        kesu_hal_lstm_buf_update_per_seq(v.virt_addrs, S, H, cur, x_stride, h_stride, b, gemm_opt, w_out_stride);
        cur += (uint32_t)split.max_rpt_count + 1u;
        more = move_view(&v, J);
    }
    if (split.res_seq_jobs != 0 && more) {
        kesu_hal_lstm_buf_update_per_seq(v.virt_addrs, S, H, cur, x_stride, h_stride, b, gemm_opt, w_out_stride);
        cur += (uint32_t)split.res_rpt_count + 1u;
    }
    if (cur != S) {
        kesu_hal_err("ERR Invalide state curr_seq_num %u num_seq = %u\n", cur, S);
        return HAL_FAIL;
    }
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_lstm_reinit_process_scratch(kesu_hal_job_set_t *view, kesu_hal_client_op_list_legacy *entry,
                                                void *scratch, uint32_t size) {
    kesu_hal_lstm_ctx_t *ctx = lstm_ctx_of(entry);
    if (ctx == nullptr) return HAL_FAIL;
    // Without the all-steps input product the step chain keeps its
    // intermediate values in the layer's own step buffers.
    if (!ctx->is_using_multi_seq_gemm_opt) return HAL_SUCCESS;
    const uint32_t need = kesu_hal_lstm_scratch_size_gemm_opt(ctx->num_nodes, ctx->num_seq, ctx->num_batch);
    if (size < need) {
        kesu_hal_err("ERR kesu_hal_lstm_reinit_process_scratch(): Received less scratch size req %u Required %u\n",
                     size, need);
        return HAL_FAIL;
    }
    uint32_t addr = 0;
    if (scratch == nullptr || addr32(scratch, &addr) != HAL_SUCCESS) return HAL_FAIL;
    if (addr == ctx->lstm_bufs.out[LSTM_OUT_SCRATCH_BUF]) return HAL_SUCCESS;
    lstm_io_bufs_t b = ctx->lstm_bufs;
    b.out[LSTM_OUT_SCRATCH_BUF] = addr;
    const HAL_RESULT r = kesu_hal_multi_seq_rpt_ll_lstm_update_buf(ctx, view, &b);
    if (r != HAL_SUCCESS) {
        // The chains go back to the buffers they had; the first failure is the result.
        (void)kesu_hal_multi_seq_rpt_ll_lstm_update_buf(ctx, view, &ctx->lstm_bufs);
        return r;
    }
    ctx->lstm_bufs = b;
    return HAL_SUCCESS;
}

}  // namespace hal_legacy
