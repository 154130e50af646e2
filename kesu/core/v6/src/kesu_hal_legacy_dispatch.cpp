// The per-type dispatch table of the online-configured HAL.
#include "kesu_hal_legacy_dispatch.h"

#include "kesu_hal_gemm.h"
#include "kesu_hal_legacy_elemwise.h"
#include "kesu_hal_legacy_conv.h"
#include "kesu_hal_legacy_rnn.h"
#include "kesu_hal_legacy_sm_ln.h"
#include "kesu_hal_legacy_internal.h"

namespace hal_legacy {
namespace {

// ---- Element-wise layers (ADD, SUB, MUL, MIN, MAX, DIAG_GEMM) ----

HAL_RESULT elem_get_req(void *layer, KESU_HAL_LAYER_TYPE type, kesu_hal_op_req *req) {
    return kesu_hal_elemop_get_req(static_cast<kesu_hal_super_op *>(layer), req, type);
}
HAL_RESULT elem_init(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE type, void *static_mem, kesu_hal_op_req *req,
                     kesu_hal_op_kesu_info *info) {
    return kesu_hal_elemop_init(op, static_cast<kesu_hal_super_op *>(layer), static_mem, req, type, info);
}
HAL_RESULT elem_init_complete(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE, kesu_hal_op_req *req, void *) {
    return kesu_hal_elemop_init_complete(op, static_cast<kesu_hal_super_op *>(layer), req);
}
HAL_RESULT elem_update_io(kesu_hal_cfg *, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view,
                          kesu_hal_update_in_out_buffers *bufs) {
    return kesu_hal_elem_update_io_buffer(e, view, bufs);
}
HAL_RESULT elem_reinit_bufs(kesu_hal_cfg *, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view,
                            kesu_hal_update_in_out_buffers *bufs) {
    return kesu_hal_elemop_reinit(e, view, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, bufs);
}

// ---- GEMM: re-basing its chain onto the new input, weight and output ----

HAL_RESULT gemm_update_io(kesu_hal_cfg *, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view,
                          kesu_hal_update_in_out_buffers *bufs) {
    uint32_t in = 0, out = 0, wgt = e->wgt_tensor_data;
    bool changed = false;
    if (get_updated_bufs(e, bufs, &in, &out, &changed) != HAL_SUCCESS) return HAL_FAIL;
    if (bufs->num_wgt_bufs > 0 && bufs->wgt_tensor_data_buf != nullptr && bufs->wgt_tensor_data_buf[0] != nullptr &&
        addr32(bufs->wgt_tensor_data_buf[0], &wgt) != HAL_SUCCESS)
        return HAL_FAIL;
    return hal_gemm_update_buffers(e->num_jobs, in, wgt, out, view);
}

// ---- GEMM: the GEMM configurator ----

HAL_RESULT gemm_get_req(void *layer, KESU_HAL_LAYER_TYPE type, kesu_hal_op_req *req) {
    return kesu_hal_gemm_op_get_req(layer, req, type, 0, 0);
}
HAL_RESULT gemm_init(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE type, void *static_mem, kesu_hal_op_req *req,
                     kesu_hal_op_kesu_info *info) {
    return kesu_hal_gemm_op_init(op, static_cast<kesu_hal_super_op *>(layer), static_mem, req, type, info);
}
HAL_RESULT gemm_init_complete(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE, kesu_hal_op_req *req, void *) {
    const auto *g = static_cast<const kesu_hal_super_op *>(layer);
    const kesu_hal_tensor_t *w = g->layer.weight_tensor;
    return kesu_hal_gemm_op_init_complete(g->layer.in_tensor, w, g->offset_vector, g->layer.out_tensor, req, op,
                                          w ? w->meta_info : nullptr);
}

// ---- Softmax and layer norm ----

HAL_RESULT sm_get_req(void *layer, KESU_HAL_LAYER_TYPE, kesu_hal_op_req *req) {
    return kesu_hal_softmax_get_req(static_cast<kesu_hal_softmax_t *>(layer), req);
}
HAL_RESULT sm_init(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE, void *static_mem, kesu_hal_op_req *req,
                   kesu_hal_op_kesu_info *) {
    return kesu_hal_softmax_init_legacy(op, static_cast<kesu_hal_softmax_t *>(layer), static_mem, req);
}
HAL_RESULT sm_init_complete(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE, kesu_hal_op_req *, void *) {
    return kesu_hal_softmax_init_complete(op, static_cast<kesu_hal_softmax_t *>(layer));
}
HAL_RESULT ln_get_req(void *layer, KESU_HAL_LAYER_TYPE, kesu_hal_op_req *req) {
    return kesu_hal_layernorm_get_req(static_cast<kesu_hal_layernorm_t *>(layer), req);
}
HAL_RESULT ln_init(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE, void *static_mem, kesu_hal_op_req *req,
                   kesu_hal_op_kesu_info *) {
    return kesu_hal_layernorm_init_legacy(op, static_cast<kesu_hal_layernorm_t *>(layer), static_mem, req);
}
HAL_RESULT ln_init_complete(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE, kesu_hal_op_req *, void *) {
    return kesu_hal_layernorm_init_complete(op, static_cast<kesu_hal_layernorm_t *>(layer));
}
HAL_RESULT sm_ln_reinit_bufs(kesu_hal_cfg *, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view,
                             kesu_hal_update_in_out_buffers *bufs) {
    return kesu_hal_sm_ln_common_reinit(e, view, bufs);
}

// One row per type. Configurators add their entries to their type's row.
constexpr kesu_hal_configurator row(KESU_HAL_LAYER_TYPE t) { return kesu_hal_configurator{t, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}; }

constexpr kesu_hal_legacy_dispatch_t build_default() {
    kesu_hal_legacy_dispatch_t d{};
    for (uint32_t t = 0; t < KESU_HAL_TYPE_MAX; t++) d.rows[t] = row((KESU_HAL_LAYER_TYPE)t);
    for (uint32_t t = 0; t < KESU_HAL_TYPE_MAX; t++) {
        if (!kesu_hal_layer_is_elemwise(t)) continue;
        d.rows[t].get_req = elem_get_req;
        d.rows[t].init = elem_init;
        d.rows[t].init_complete = elem_init_complete;
        d.rows[t].update_io = elem_update_io;
        d.rows[t].reinit_bufs = elem_reinit_bufs;
    }
    d.rows[KESU_HAL_GEMM_SUPER].update_io = gemm_update_io;
    d.rows[KESU_HAL_GEMM_SUPER].get_req = gemm_get_req;
    d.rows[KESU_HAL_GEMM_SUPER].init = gemm_init;
    d.rows[KESU_HAL_GEMM_SUPER].init_complete = gemm_init_complete;
    d.sub.gemm_get_req = kesu_hal_gemm_op_get_req;
    d.sub.gemm_init_sub_op = kesu_hal_gemm_op_init_sub_op;
    d.sub.elemwise_get_req = kesu_hal_elemwise_get_req;
    d.sub.elemwise_init = kesu_hal_elemwise_init_legacy;
    for (uint32_t t = 0; t < KESU_HAL_TYPE_MAX; t++) {
        if (!kesu_hal_layer_is_tensor(t)) continue;
        d.rows[t].get_req = kesu_hal_conv_row_get_req;
        d.rows[t].init = kesu_hal_conv_row_init;
        d.rows[t].init_complete = kesu_hal_conv_row_init_complete;
        d.rows[t].update_io = kesu_hal_conv_row_update_io;
        d.rows[t].reinit_scratch = kesu_hal_conv_row_reinit_scratch;
        d.rows[t].reset = kesu_hal_conv_row_reset;
    }
    for (KESU_HAL_LAYER_TYPE t : {KESU_HAL_LSTM, KESU_HAL_GRU}) {
        d.rows[t].get_req = kesu_hal_rnn_row_get_req;
        d.rows[t].init = kesu_hal_rnn_row_init;
        d.rows[t].init_complete = kesu_hal_rnn_row_init_complete;
        d.rows[t].reinit_bufs = kesu_hal_rnn_row_reinit_bufs;
        d.rows[t].update_io = kesu_hal_rnn_row_update_io;
        d.rows[t].reset = kesu_hal_rnn_row_reset;
        d.rows[t].reset_state = kesu_hal_rnn_row_reset_state;
        d.rows[t].is_linking_possible = kesu_hal_rnn_row_is_linking_possible;
        d.rows[t].is_multi_seq = kesu_hal_rnn_row_is_multi_seq;
        d.rows[t].process_multi_seq = kesu_hal_rnn_row_process_multi_seq;
    }
    d.rows[KESU_HAL_LSTM].reinit_scratch = kesu_hal_lstm_row_reinit_scratch;
    d.rows[KESU_HAL_LSTM].bias_mem_type = kesu_hal_lstm_bias_mem_type;
    d.rows[KESU_HAL_GRU].bias_mem_type = kesu_hal_gru_bias_mem_type;
    d.rows[KESU_HAL_SOFTMAX].get_req = sm_get_req;
    d.rows[KESU_HAL_SOFTMAX].init = sm_init;
    d.rows[KESU_HAL_SOFTMAX].init_complete = sm_init_complete;
    d.rows[KESU_HAL_SOFTMAX].reinit_bufs = sm_ln_reinit_bufs;
    d.rows[KESU_HAL_LAYERNORM].get_req = ln_get_req;
    d.rows[KESU_HAL_LAYERNORM].init = ln_init;
    d.rows[KESU_HAL_LAYERNORM].init_complete = ln_init_complete;
    d.rows[KESU_HAL_LAYERNORM].reinit_bufs = sm_ln_reinit_bufs;
    d.chain.prepare_conv_in_out_bufs = kesu_hal_conv_prepare_chain;
    d.chain.copy_conv_out2client_buf = kesu_hal_conv_copy_out_chain;
    d.chain.conv_op_link_bufs = conv_op_link_bufs;
    d.chain.conv_is_incremental = kesu_hal_conv_is_incremental;
    d.chain.conv_in_buf_need_align = kesu_hal_conv_in_buf_need_align;
    d.chain.conv_out_buf_need_align = kesu_hal_conv_out_buf_need_align;
    d.chain.conv_no_output_loopback = kesu_hal_conv_no_output_loopback;
    d.chain.enable_output_local_fwd = enable_output_local_fwd;
    d.chain.update_hw_buffer_sizes_op = update_hw_buffer_sizes_op;
    return d;
}

constexpr bool rows_in_place(const kesu_hal_legacy_dispatch_t &d) {
    for (uint32_t t = 0; t < KESU_HAL_TYPE_MAX; t++)
        if ((uint32_t)d.rows[t].type != t) return false;
    return true;
}

constexpr kesu_hal_legacy_dispatch_t kDefault = build_default();
static_assert(rows_in_place(kDefault), "every row sits at its layer type");

const kesu_hal_legacy_dispatch_t *g_table = &kDefault;

}  // namespace

const kesu_hal_legacy_dispatch_t *kesu_hal_legacy_default_table(void) { return &kDefault; }

const kesu_hal_legacy_dispatch_t *kesu_hal_legacy_dispatch(void) { return g_table; }

const kesu_hal_legacy_dispatch_t *kesu_hal_legacy_set_dispatch(const kesu_hal_legacy_dispatch_t *table) {
    const kesu_hal_legacy_dispatch_t *old = g_table;
    g_table = table ? table : &kDefault;
    return old;
}

const kesu_hal_configurator *kesu_hal_legacy_row(uint32_t type) {
    return type < KESU_HAL_TYPE_MAX ? &g_table->rows[type] : nullptr;
}

bool kesu_hal_is_conv_set(uint32_t t) { return kesu_hal_layer_is_conv_set(t); }

bool kesu_hal_is_elemwise_set(uint32_t t) { return kesu_hal_layer_is_elemwise(t); }

}  // namespace hal_legacy
