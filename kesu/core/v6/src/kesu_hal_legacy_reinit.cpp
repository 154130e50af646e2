// Changes to an op chain of the online-configured HAL between runs: new input
// and output buffers for one op, a new process scratch for the chain, and the
// reset of recurrent and streaming ops.
#include "kesu_hal_gemm.h"
#include "kesu_hal_legacy_elemwise.h"
#include "kesu_hal_legacy_internal.h"
#include "kesu_hal_legacy_rnn.h"
#include "kesu_hal_legacy_sm_ln.h"
#include "kesu_hw_cfg_intf.h"

namespace hal_legacy {
namespace {

bool is_recurrent(uint32_t t) { return t == KESU_HAL_LSTM || t == KESU_HAL_GRU; }
bool is_sm_ln(uint32_t t) { return kesu_hal_layer_is_sm_ln(t); }

// Types whose nodes reference the process scratch through their configurator.
bool scratch_via_configurator(uint32_t t) {
    return kesu_hal_is_conv_set(t) || t == KESU_HAL_PER_CHAN_POST_PROC_SUPER || t == KESU_HAL_LSTM;
}
// Types with nothing to re-bind to a new scratch.
bool scratch_untouched(uint32_t t) {
    return t == KESU_HAL_GRU || t == KESU_HAL_SOFTMAX || t == KESU_HAL_GEMM_SUPER || t == KESU_HAL_ADD_SUPER ||
           t == KESU_HAL_SUB_SUPER || t == KESU_HAL_MUL_SUPER || t == KESU_HAL_MIN_SUPER || t == KESU_HAL_MAX_SUPER;
}

HAL_RESULT entry_and_view(kesu_hal_t op, uint16_t idx, kesu_hal_client_op_list_legacy **entry, kesu_hal_job_set_t *view) {
    *entry = entry_at(op, idx);
    KESU_HAL_ENSURE(*entry != nullptr, HAL_FAIL, "ERROR: kesu_hal_op_reinit(): op_list has been set to NULL\n");
    return kesu_hal_get_job_set_from_op_list(view, op->job_set, *entry);
}

HAL_RESULT step(HAL_RESULT (*fn)(kesu_hal_cfg *, kesu_hal_client_op_list_legacy *, kesu_hal_job_set_t *,
                                 kesu_hal_update_in_out_buffers *),
                kesu_hal_t op, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view,
                kesu_hal_update_in_out_buffers *bufs) {
    KESU_HAL_ENSURE(fn != nullptr, HAL_UNSUPPORTED_LAYER,
                    "kesu_hal_op_reinit() ERROR: layer type %d cannot re-bind its buffers\n", (int)e->layer_type);
    return fn(op, e, view, bufs);
}

HAL_RESULT retranslate(kesu_hal_t op, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view) {
    return kesu_hal_virtual_to_physical_addr(op, view, e->num_jobs, KESU_JOB_TRANSLATE_MODE_PARTIAL);
}

// Binds one op's nodes to the op's current process scratch. Once the chain is
// registered the driver runs the translated nodes, not the node records, so
// the op's nodes are translated again; before registration (a chain being
// linked) registration translates them all.
HAL_RESULT rebind_scratch(kesu_hal_t op, kesu_hal_client_op_list_legacy *e) {
    kesu_hal_job_set_t view;
    HAL_RESULT r = kesu_hal_get_job_set_from_op_list(&view, op->job_set, e);
    if (r == HAL_SUCCESS) r = kesu_hal_legacy_row(e->layer_type)->reinit_scratch(op, e, &view);
    if (r == HAL_SUCCESS && op->registered) r = retranslate(op, e, &view);
    return r;
}

}  // namespace

const kesu_hal_client_op_list_legacy *scratch_rebind_refused(const kesu_hal_client_op_list_legacy *first) {
    uint32_t n = 0;
    for (const kesu_hal_client_op_list_legacy *e = first; e != nullptr && n < kMaxWalk; e = e->next, n++) {
        const uint32_t t = e->layer_type;
        const bool ok = scratch_untouched(t) ||
                        (scratch_via_configurator(t) && kesu_hal_legacy_row(t)->reinit_scratch != nullptr);
        if (!ok) return e;
    }
    return nullptr;
}

namespace {

// After a re-binding step `r` of entry `e`: every node and, for a recurrent
// op, its whole-sequence buffers inside the space the cores address, the
// unified-buffer clearing job and the translation brought up to date.
HAL_RESULT finish_rebind(HAL_RESULT r, kesu_hal_t op, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view) {
    if (r == HAL_SUCCESS) r = kesu_hal_nodes_fit_core_space(view, e->num_jobs, "kesu_hal_op_reinit()");
    if (r == HAL_SUCCESS) r = kesu_hal_rnn_seq_bufs_fit(e);
    if (r == HAL_SUCCESS) r = kesu_hal_ubuf_sb_clear_job_set_io(e, view, e->out_tensor_data);
    if (r == HAL_SUCCESS) r = retranslate(op, e, view);
    if (r != HAL_SUCCESS) kesu_hal_err("Failed to update IO bufs for layer type %d\n", (int)e->layer_type);
    return r;
}

HAL_RESULT update_io_bufs_once(kesu_hal_t op, kesu_hal_update_in_out_buffers *bufs) {
    kesu_hal_client_op_list_legacy *e = nullptr;
    kesu_hal_job_set_t view;
    HAL_RESULT r = entry_and_view(op, bufs->op_idx, &e, &view);
    if (r != HAL_SUCCESS) return r;
    uint32_t in = 0, out = 0;
    bool changed = false;
    KESU_HAL_ENSURE((r = get_updated_bufs(e, bufs, &in, &out, &changed)) == HAL_SUCCESS, r,
                    "Failed to update IO bufs for layer type %d\n", (int)e->layer_type);
    const uint32_t t = e->layer_type;
    const kesu_hal_configurator *row = kesu_hal_legacy_row(t);
    KESU_HAL_ENSURE(t != KESU_HAL_GLOBAL_AVERAGE_POOL && row != nullptr, HAL_UNSUPPORTED_LAYER,
                    "kesu_hal_op_reinit() ERROR: unsupported job type %d\n", (int)t);
    if (is_recurrent(t)) {
        KESU_HAL_ENSURE(bufs->num_in_bufs < 2 || bufs->num_out_bufs < 2, HAL_FAIL,
                        "kesu_hal_op_reinit() ERROR: setting non io buffers in runtime is not supported. layer %d\n",
                        (int)t);
        r = step(row->update_io, op, e, &view, bufs);
    } else if (is_sm_ln(t)) {
        r = step(row->reinit_bufs, op, e, &view, bufs);
    } else if (kesu_hal_is_elemwise_set(t)) {
        kesu_hal_update_in_out_buffers local = *bufs;
        // A SUB op's nodes take the operands exchanged, unless the second is a constant.
        if (t == KESU_HAL_SUB_SUPER && view.virt_addrs != nullptr &&
            !hw_cfg_is_elem_const_enabled(view.virt_addrs->config_ptr)) {
            local.num_in_bufs = bufs->num_wgt_bufs;
            local.in_tensor_data_buf = bufs->wgt_tensor_data_buf;
            local.num_wgt_bufs = bufs->num_in_bufs;
            local.wgt_tensor_data_buf = bufs->in_tensor_data_buf;
        }
        r = step(row->update_io, op, e, &view, &local);
    } else {
        // GEMM and the convolution family.
        uint32_t wgt = e->wgt_tensor_data;
        if (bufs->num_wgt_bufs > 0 && bufs->wgt_tensor_data_buf != nullptr && bufs->wgt_tensor_data_buf[0] != nullptr) {
            KESU_HAL_ENSURE((r = addr32(bufs->wgt_tensor_data_buf[0], &wgt)) == HAL_SUCCESS, r,
                            "Failed to update IO bufs for layer type %d\n", (int)t);
            if (wgt != e->wgt_tensor_data) changed = true;
        }
        if (!changed) return HAL_SUCCESS;
        if (t == KESU_HAL_GEMM_SUPER) {
            r = step(row->update_io, op, e, &view, bufs);
            if (r == HAL_SUCCESS) {
                e->in_tensor_data = in;
                e->wgt_tensor_data = wgt;
                e->out_tensor_data = out;
            }
        } else {
            const uint32_t old[3] = {e->in_tensor_data, e->wgt_tensor_data, e->out_tensor_data};
            e->in_tensor_data = in;
            e->wgt_tensor_data = wgt;
            e->out_tensor_data = out;
            r = step(row->update_io, op, e, &view, bufs);
            if (r != HAL_SUCCESS) {
                e->in_tensor_data = old[0];
                e->wgt_tensor_data = old[1];
                e->out_tensor_data = old[2];
            }
        }
    }
    return finish_rebind(r, op, e, &view);
}


// What a re-binding may change of one op: its entry's buffers, its first
// node's addresses (from which every node of a re-based chain keeps its
// distance) and a recurrent op's buffer set, from which its nodes are placed.
struct IoState {
    uint32_t in, wgt, out;
    bool have_first;
    uint32_t first_in, first_wgt, first_out;
    lstm_io_bufs_t lstm;
    gru_io_bufs_t gru;
};

IoState io_state(kesu_hal_t op, const kesu_hal_client_op_list_legacy *e) {
    IoState s{e->in_tensor_data, e->wgt_tensor_data, e->out_tensor_data, false, 0, 0, 0, {}, {}};
    kesu_hal_job_set_t view;
    if (kesu_hal_get_job_set_from_op_list(&view, op->job_set, e) == HAL_SUCCESS && is_hw_set(&view) &&
        view.virt_addrs != nullptr) {
        s.have_first = true;
        s.first_in = view.virt_addrs->inputAddr;
        s.first_wgt = view.virt_addrs->weightAddr;
        s.first_out = view.virt_addrs->outputAddr;
    }
    if (e->op_info != nullptr && e->layer_type == KESU_HAL_LSTM)
        s.lstm = static_cast<const kesu_hal_lstm_ctx_t *>(e->op_info)->lstm_bufs;
    if (e->op_info != nullptr && e->layer_type == KESU_HAL_GRU)
        s.gru = static_cast<const kesu_hal_gru_ctx_t *>(e->op_info)->gru_io_bufs;
    return s;
}

// Puts an op whose re-binding was refused back on the buffers it had: its
// entry, its nodes and their translation. Element-wise and GEMM chains are
// re-based as a whole to the first node's old addresses (their re-basings
// move all nodes or none); the convolution family, softmax and layer norm
// place every node again from the old buffers; a recurrent op takes its old
// buffer set back and places every node from it.
HAL_RESULT restore_io(kesu_hal_t op, kesu_hal_client_op_list_legacy *e, const IoState &old) {
    e->in_tensor_data = old.in;
    e->wgt_tensor_data = old.wgt;
    e->out_tensor_data = old.out;
    kesu_hal_job_set_t view;
    HAL_RESULT r = kesu_hal_get_job_set_from_op_list(&view, op->job_set, e);
    if (r != HAL_SUCCESS) return r;
    const uint32_t t = e->layer_type;
    if (t == KESU_HAL_LSTM && e->op_info != nullptr) {
        static_cast<kesu_hal_lstm_ctx_t *>(e->op_info)->lstm_bufs = old.lstm;
        r = kesu_hal_lstm_reinit(e, &view, NPU_HAL_UPDATE_PROCESS_SCRATCH_MEM, nullptr);
    } else if (t == KESU_HAL_GRU && e->op_info != nullptr) {
        static_cast<kesu_hal_gru_ctx_t *>(e->op_info)->gru_io_bufs = old.gru;
        r = kesu_hal_gru_reinit(e, &view, NPU_HAL_UPDATE_PROCESS_SCRATCH_MEM, nullptr);
    } else if (is_sm_ln(t)) {
        r = kesu_hal_sm_ln_common_update_io_buf(e, &view, old.in, old.out);
    } else if (!old.have_first) {
        return r;
    } else if (kesu_hal_is_elemwise_set(t)) {
        const auto *ctx = static_cast<const kesu_hal_elemop_ctx_t *>(e->op_info);
        const uint32_t n = ctx ? ctx->num_jobs_list[0].num_hw_jobs : kesu_hal_get_num_jobs_wo_sb_clean_job(e);
        r = kesu_hal_elemwise_reinit(old.first_in, old.first_wgt, old.first_out, (uint16_t)n, &view);
    } else if (t == KESU_HAL_GEMM_SUPER) {
        r = hal_gemm_update_buffers(e->num_jobs, old.first_in, old.first_wgt, old.first_out, &view);
    } else if (kesu_hal_is_conv_set(t) || t == KESU_HAL_PER_CHAN_POST_PROC_SUPER) {
        // The weights move back to the first node's old address, then every
        // node's input and output are written again from the entry.
        const kesu_hal_configurator *row = kesu_hal_legacy_row(t);
        e->wgt_tensor_data = old.first_wgt;
        kesu_hal_update_in_out_buffers none{};
        r = row != nullptr && row->update_io != nullptr ? row->update_io(op, e, &view, &none) : HAL_FAIL;
        e->wgt_tensor_data = old.wgt;
    }
    if (r == HAL_SUCCESS) r = kesu_hal_ubuf_sb_clear_job_set_io(e, &view, e->out_tensor_data);
    if (r == HAL_SUCCESS) r = retranslate(op, e, &view);
    return r;
}

// Runs one re-binding of the op at bufs->op_idx; when it is refused, the op
// is put back on the buffers it had, whatever part of it had moved.
template <typename Fn>
HAL_RESULT restored_on_refusal(kesu_hal_t op, const kesu_hal_update_in_out_buffers *bufs, Fn &&rebind) {
    kesu_hal_client_op_list_legacy *e = entry_at(op, bufs->op_idx);
    if (e == nullptr) return rebind();
    const IoState old = io_state(op, e);
    const HAL_RESULT r = rebind();
    if (r != HAL_SUCCESS && restore_io(op, e, old) != HAL_SUCCESS)
        kesu_hal_err("ERR Failed to bind layer type %d back to its buffers\n", (int)e->layer_type);
    return r;
}

// Refusals of a re-binding request decided before anything changes: a
// member's handle no longer describes the chain it was linked into, and a
// buffer list whose first buffer is none names no buffer to bind.
HAL_RESULT io_request_refused(kesu_hal_t op, const kesu_hal_update_in_out_buffers *bufs) {
    KESU_HAL_ENSURE(!op->linked_member, HAL_FAIL,
                    "ERR kesu_hal_op_reinit(): the op is linked into another op's chain; its buffers are updated "
                    "through that chain's head");
    const struct {
        uint8_t n;
        void *const *list;
        const char *what;
    } sides[3] = {{bufs->num_in_bufs, bufs->in_tensor_data_buf, "input"},
                  {bufs->num_wgt_bufs, bufs->wgt_tensor_data_buf, "weight"},
                  {bufs->num_out_bufs, bufs->out_tensor_data_buf, "output"}};
    for (const auto &sd : sides)
        KESU_HAL_ENSURE(sd.n == 0 || (sd.list != nullptr && sd.list[0] != nullptr), HAL_FAIL,
                        "ERR kesu_hal_op_reinit(): %u %s buffer(s) named but none given; not updated", (unsigned)sd.n,
                        sd.what);
    return HAL_SUCCESS;
}

}  // namespace

// A refused re-binding leaves the op as it was: a request refused before any
// change changes nothing, and one refused after the op began to take its new
// buffers is put back on the buffers it had.
HAL_RESULT kesu_hal_op_update_io_bufs(kesu_hal_t op, kesu_hal_update_in_out_buffers *bufs) {
    if (op == nullptr || bufs == nullptr) return HAL_FAIL;
    HAL_RESULT r = io_request_refused(op, bufs);
    if (r != HAL_SUCCESS) return r;
    return restored_on_refusal(op, bufs, [&] { return update_io_bufs_once(op, bufs); });
}

HAL_RESULT kesu_hal_op_reinit_io_bufs(kesu_hal_t halh, kesu_hal_update_in_out_buffers *bufs) {
    return kesu_hal_op_update_io_bufs(halh, bufs);
}

HAL_RESULT kesu_hal_reinit_scratch_mem(kesu_hal_t op, const kesu_hal_update_scratch *scratch,
                                       kesu_hal_client_op_list_legacy *first) {
    if (op == nullptr || scratch == nullptr) return HAL_FAIL;
    if (op->process_scratch_mem_size == 0) return HAL_SUCCESS;
    KESU_HAL_ENSURE(scratch->scratch_size >= op->process_scratch_mem_size, HAL_FAIL,
                    "ERROR: invalid scratch_size set. required %u, set %u\n", (unsigned)op->process_scratch_mem_size,
                    scratch->scratch_size);
    if (first == nullptr) return HAL_FAIL;
    KESU_HAL_ENSURE(scratch->scratch_mem != nullptr && reinterpret_cast<uintptr_t>(scratch->scratch_mem) % 16 == 0,
                    HAL_MEMORY_NOT_ALIGNED, "kesu_hal_reinit_scratch_mem(): scratch %p not 16-byte aligned",
                    scratch->scratch_mem);
    // Every op must be able to take the new scratch before any of them does.
    const kesu_hal_client_op_list_legacy *refused = scratch_rebind_refused(first);
    KESU_HAL_ENSURE(refused == nullptr, HAL_UNSUPPORTED_LAYER,
                    "kesu_hal_reinit_scratch_mem() ERROR: unsupported job type %d\n", (int)refused->layer_type);
    void *old_mem = op->process_scratch_mem;
    const uint32_t old_size = op->process_scratch_mem_size;
    op->process_scratch_mem = scratch->scratch_mem;
    op->process_scratch_mem_size = scratch->scratch_size;
    uint32_t n = 0;
    for (kesu_hal_client_op_list_legacy *e = first; e != nullptr && n < kMaxWalk; e = e->next, n++) {
        if (!scratch_via_configurator(e->layer_type)) continue;
        const HAL_RESULT r = rebind_scratch(op, e);
        if (r != HAL_SUCCESS) {
            // The ops up to this one (which may have changed part of its
            // nodes) go back to the old scratch, translated again.
            op->process_scratch_mem = old_mem;
            op->process_scratch_mem_size = old_size;
            for (kesu_hal_client_op_list_legacy *b = first; b != nullptr; b = b->next) {
                if (scratch_via_configurator(b->layer_type)) (void)rebind_scratch(op, b);
                if (b == e) break;
            }
            return r;
        }
    }
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_op_reset_legacy(kesu_hal_t halh, const kesu_hal_reset_op *reset) {
    if (halh == nullptr || halh->op_list == nullptr) return HAL_FAIL;
    const int32_t want = reset ? reset->op_idx : -1;
    HAL_RESULT result = HAL_SUCCESS;
    bool found = want < 0;
    uint32_t i = 0;
    for (kesu_hal_client_op_list_legacy *e = halh->op_list; e != nullptr && i < kMaxWalk; e = e->next, i++) {
        if (want >= 0 && (uint32_t)want != i) continue;
        found = true;
        const uint32_t t = e->layer_type;
        const kesu_hal_configurator *row = kesu_hal_legacy_row(t);
        if (row == nullptr || row->reset == nullptr) continue;  // nothing to reset
        kesu_hal_job_set_t view;
        HAL_RESULT r = kesu_hal_get_job_set_from_op_list(&view, halh->job_set, e);
        if (r == HAL_SUCCESS) r = row->reset(halh, e, &view);
        if (r == HAL_SUCCESS && is_recurrent(t)) halh->op_list->pending_reset = 1;
        if (result == HAL_SUCCESS) result = r;
    }
    KESU_HAL_ENSURE(found, HAL_FAIL, "kesu_hal_op_reset(): no op %d in the chain", (int)want);
    return result;
}

HAL_RESULT kesu_hal_op_reinit(kesu_hal_t halh, kesu_hal_reinit_type reinit_type, void *new_param) {
    if (halh == nullptr) return HAL_FAIL;
    // A member's handle no longer describes the chain it was linked into: its
    // chain is changed through the chain's head.
    KESU_HAL_ENSURE(!halh->linked_member, HAL_FAIL,
                    "ERR kesu_hal_op_reinit(): the op is linked into another op's chain; it is updated through that "
                    "chain's head");
    HAL_RESULT r0 = HAL_SUCCESS;
    switch (reinit_type) {
    case NPU_HAL_UPDATE_PROCESS_SCRATCH_MEM:
        return kesu_hal_reinit_scratch_mem(halh, static_cast<kesu_hal_update_scratch *>(new_param), halh->op_list);
    case NPU_HAL_UPDATE_RESET_OP:
        return kesu_hal_op_reset_legacy(halh, static_cast<kesu_hal_reset_op *>(new_param));
    case NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS:
        break;
    default:
        kesu_hal_err("ERROR: unsupported reinit_type %d\n", (int)reinit_type);
        return HAL_FAIL;
    }
    auto *bufs = static_cast<kesu_hal_update_in_out_buffers *>(new_param);
    if (bufs == nullptr) return HAL_FAIL;
    if ((r0 = io_request_refused(halh, bufs)) != HAL_SUCCESS) return r0;
    kesu_hal_client_op_list_legacy *e = nullptr;
    kesu_hal_job_set_t view;
    HAL_RESULT r = entry_and_view(halh, bufs->op_idx, &e, &view);
    if (r != HAL_SUCCESS) return r;
    const uint32_t t = e->layer_type;
    const bool full_set = bufs->num_in_bufs >= 2 && bufs->num_out_bufs >= 2;
    const kesu_hal_configurator *row = kesu_hal_legacy_row(t);
    if ((is_recurrent(t) && full_set) || (kesu_hal_is_elemwise_set(t) && full_set) || is_sm_ln(t)) {
        return restored_on_refusal(
            halh, bufs, [&] { return finish_rebind(step(row->reinit_bufs, halh, e, &view, bufs), halh, e, &view); });
    }
    return kesu_hal_op_update_io_bufs(halh, bufs);
}

}  // namespace hal_legacy
