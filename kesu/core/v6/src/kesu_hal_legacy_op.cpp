// Requirements, initialisation, completion and registration of one op of the
// online-configured HAL. The per-type work is done by the configurator of the
// layer's type, reached through the dispatch table.
#include <cstring>

#include "kesu_hal_legacy_cmpr_room.h"
#include "kesu_hal_legacy_internal.h"
#include "kesu_hw_cfg_intf.h"

namespace hal_legacy {
namespace {

const kesu_hal_base_layer_t *base_of(const void *layer) { return static_cast<const kesu_hal_base_layer_t *>(layer); }

bool is_scalar(const kesu_hal_tensor_t *t) { return t != nullptr && t->num_elems == 1; }

// A SUB layer is configured on a copy whose input and weight are exchanged
// (the node computes weight minus input), unless an operand is a scalar.
void *sub_exchanged(void *layer, kesu_hal_super_op *copy, bool test_input_too) {
    // The whole super op is copied, so layer must point at one of full size. The caller's layer
    // stays as it was, and the returned pointer is the copy itself, which has to outlive the
    // configurator call that reads it.
    std::memcpy(copy, layer, sizeof(*copy));
    const kesu_hal_base_layer_t &b = copy->layer;
    // The weight is always tested, the input only on request. With a weight of 16 elements and an
    // input of 1, true keeps the order and false exchanges the two.
    const bool keep = is_scalar(b.weight_tensor) || (test_input_too && is_scalar(b.in_tensor));
    if (!keep) exchange_elemwise_operands(copy);
    return copy;
}

HAL_RESULT refuse_type(const char *fmt, uint32_t type) {
    kesu_hal_err(fmt, (int)type);
    return HAL_UNSUPPORTED_LAYER;
}

// Null passes, so this test alone does not show that a buffer is set.
bool aligned16(const void *p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

}  // namespace

// ---- Requirements -----------------------------------------------------------------------

HAL_RESULT kesu_hal_get_req_int(void *layer, KESU_HAL_LAYER_TYPE layer_type, kesu_hal_op_req *op_req,
                                ::kesu_ptr kesu_ptr) {
    KESU_HAL_ENSURE(layer != nullptr && op_req != nullptr, HAL_FAIL, "kesu_hal_get_req(): Params error");
    HAL_RESULT r = kesu_hal_update_core_type_info(kesu_ptr);
    if (r != HAL_SUCCESS) return r;
    // Clears anything the caller left in the record, so it must come before the driver flags and
    // the configurator's sizes are written.
    std::memset(op_req, 0, sizeof(*op_req));
    kesu_driver_info_t info{};
    const kesu_sts_t sts = kesu_get_driver_info(kesu_ptr, &info);
    KESU_HAL_ENSURE(sts == kesu_sts_success, HAL_FAIL, "Get driver info has returned error = %d\n", (int)sts);
    // Packet memory is asked for when either kind of profiling is on, while haldra_enabled keeps
    // the first kind apart. kesu_hal_op_init_legacy later carries both values into the op list.
    op_req->alloc_coproc_mem = (kesu_driver_info_haldra_enabled(info) || kesu_driver_info_hw_prof_enabled(info)) ? 1 : 0;
    op_req->haldra_enabled = kesu_driver_info_haldra_enabled(info);
    const kesu_hal_configurator *row = kesu_hal_legacy_row(layer_type);
    if (row == nullptr) return refuse_type("ERROR: unsupported Layer %d\n", layer_type);
    if (row->get_req == nullptr) return refuse_type("ERROR: unsupported Layer %d\n", layer_type);
    kesu_hal_super_op copy;
    void *desc = layer_type == KESU_HAL_SUB_SUPER ? sub_exchanged(layer, &copy, true) : layer;
    // The reserve below is added whatever this returns, so the sizes count only together with
    // HAL_SUCCESS.
    r = row->get_req(desc, layer_type, op_req);
    // The op record's place at the end of static memory.
    op_req->static_mem_size += KESU_HAL_OP_RECORD_RESERVE;
    return r;
}

// With get_max_size set, the layer is sized twice, pinned to any core and then to core 1, and each
// size becomes the larger of the two so that one allocation serves either placement. Without it
// the call is a plain kesu_hal_get_req_int.
HAL_RESULT kesu_hal_get_req(void *layer, KESU_HAL_LAYER_TYPE layer_type, kesu_hal_op_req *op_req,
                            ::kesu_ptr kesu_ptr, const get_req_params *params) {
    if (params == nullptr || !params->get_max_size) return kesu_hal_get_req_int(layer, layer_type, op_req, kesu_ptr);
    KESU_HAL_ENSURE(layer != nullptr && op_req != nullptr, HAL_FAIL, "kesu_hal_get_req(): Params error");
    auto *base = static_cast<kesu_hal_base_layer_t *>(layer);
    const kesu_hal_layer_flags_t saved = base->flags;
    // Each pass clears the record it is given, so the two work on copies and op_req keeps its old
    // contents until both have succeeded.
    kesu_hal_op_req small = *op_req, big = *op_req;
    base->flags.core_affinity_type = KESU_CORE_HARD_AFFINITY;
    base->flags.core_selection = KESU_CORE_ANY;
    HAL_RESULT r = kesu_hal_get_req_int(layer, layer_type, &small, kesu_ptr);
    if (r == HAL_SUCCESS) {
        base->flags.core_affinity_type = KESU_CORE_HARD_AFFINITY;
        base->flags.core_selection = KESU_CORE_1;
        r = kesu_hal_get_req_int(layer, layer_type, &big, kesu_ptr);
    }
    if (r != HAL_SUCCESS) {
        base->flags = saved;
        return r;
    }
    op_req->op_idx = small.op_idx;
    op_req->async_handling_required = small.async_handling_required;
    op_req->alloc_coproc_mem = small.alloc_coproc_mem;
    op_req->haldra_enabled = small.haldra_enabled;
    auto larger = [](uint32_t a, uint32_t b) { return a > b ? a : b; };
    // The maxima are taken field by field, so the result may match neither pass: static 4096 and
    // scratch 512 against static 2048 and scratch 1024 gives 4096 and 1024.
    op_req->static_mem_size = larger(small.static_mem_size, big.static_mem_size);
    op_req->init_scratch_mem_size = larger(small.init_scratch_mem_size, big.init_scratch_mem_size);
    op_req->process_scratch_size = larger(small.process_scratch_size, big.process_scratch_size);
    op_req->cfg_mem_size = larger(small.cfg_mem_size, big.cfg_mem_size);
    op_req->coproc_mem_size = larger(small.coproc_mem_size, big.coproc_mem_size);
    return HAL_SUCCESS;
}

// ---- Op init --------------------------------------------------------------------------------

HAL_RESULT kesu_hal_op_init_legacy(kesu_hal_t *halh, void *layer, KESU_HAL_LAYER_TYPE layer_type,
                                   void *static_memory, kesu_hal_op_req *op_req, kesu_hal_op_kesu_info *kesu_info,
                                   ::kesu_ptr kesu_ptr) {
    // The op is built in a local record and moved into the tail of static memory once the
    // configurator's work has passed its checks. The steps that follow work on that stored record,
    // because the handle points to it.
    KESU_HAL_ENSURE(halh != nullptr && op_req != nullptr && layer != nullptr && static_memory != nullptr, HAL_FAIL,
                    "kesu_hal_op_init_legacy(): Params error");
    KESU_HAL_ENSURE(reinterpret_cast<uintptr_t>(static_memory) % 64 == 0, HAL_FAIL,
                    "kesu_hal_op_init():  static mem alignment error %p\n", static_memory);
    // Keeps the subtraction that places the record from wrapping below zero and pointing outside
    // the block.
    KESU_HAL_ENSURE(op_req->static_mem_size >= KESU_HAL_OP_RECORD_RESERVE, HAL_FAIL,
                    "kesu_hal_op_init_legacy(): static memory of %u bytes has no room for the op record",
                    op_req->static_mem_size);
    // Zeroed so that a pointer the configurator leaves alone is null, which the op_list and
    // job_set test after it relies on.
    kesu_hal_cfg op{};
    const kesu_hal_configurator *row = kesu_hal_legacy_row(layer_type);
    if (row == nullptr || row->init == nullptr) return refuse_type("unsupported Layer %d\n", layer_type);
    kesu_hal_super_op copy;
    void *desc = layer_type == KESU_HAL_SUB_SUPER ? sub_exchanged(layer, &copy, true) : layer;
    op.kesu_ptr = kesu_ptr;  // the configurators may ask the driver through it
    HAL_RESULT r = row->init(&op, desc, layer_type, static_memory, op_req, kesu_info);
    op_req->op_idx = 0;
    op.num_layers = 1;
    if (r != HAL_SUCCESS) return r;
    KESU_HAL_ENSURE(op.op_list != nullptr && op.job_set != nullptr, HAL_FAIL,
                    "kesu_hal_op_init_legacy(): configurator of layer %d built no op", (int)layer_type);
    // Taken from the caller's layer, not from desc, whose input and weight may have been
    // exchanged.
    const kesu_hal_base_layer_t *base = base_of(layer);
    op.op_list->layer_index = (uint16_t)base->layer_index;
    // A failure here or in the next step returns before *halh is written, so the caller's handle
    // is untouched.
    if ((r = kesu_hal_op_streams_fit(op.job_set, base->layer_index)) != HAL_SUCCESS) return r;
    if ((r = kesu_hal_set_scheduler_flags(base, op.job_set)) != HAL_SUCCESS) return r;
    if (kesu_info != nullptr) kesu_hal_op_update_kesu_info(&op, kesu_info);
    op.kesu_ptr = kesu_ptr;
    // kesu_hal_get_req_int added the reserve last, so the record starts where the configurator's
    // own share ends: with 10240 bytes of own need, at static_memory + 10240. A changed
    // static_mem_size would move it.
    auto *record = reinterpret_cast<kesu_hal_cfg *>(static_cast<uint8_t *>(static_memory) + op_req->static_mem_size -
                                                    KESU_HAL_OP_RECORD_RESERVE);
    *record = op;
    *halh = record;
    // From here on the handle is already set, so the caller must judge by the result and not by a
    // non-null handle.
    if ((r = kesu_hal_update_mem_types(record, layer, layer_type)) != HAL_SUCCESS) return r;
    if ((r = kesu_hal_set_full_offload_mode(record->job_set)) != HAL_SUCCESS) return r;
    if ((r = kesu_hal_ubuf_sb_init(base, op_req, static_memory, record)) != HAL_SUCCESS) return r;
    if (op_req->alloc_coproc_mem) {
        record->op_list->coproc_enabled = 1;
        record->op_list->haldra_enabled = op_req->haldra_enabled;
    }
    record->disable_async_jobs = base->flags.disable_async;
    if ((r = kesu_hal_set_client_id(record)) != HAL_SUCCESS) return r;
    return kesu_hal_set_sync_gate_bits(record->job_set);
}

// Binds the layer's real buffers to an op built by kesu_hal_op_init_legacy. The caller's pointers
// are tested before the configurator sees them, and the addresses it then wrote into the nodes are
// tested again afterwards.
HAL_RESULT kesu_hal_op_init_complete(kesu_hal_t halh, void *layer, KESU_HAL_LAYER_TYPE layer_type,
                                     kesu_hal_op_req *op_req, void *process_scratch, uint8_t process_scratch_mem_type) {
    (void)process_scratch_mem_type;
    KESU_HAL_ENSURE(halh != nullptr && layer != nullptr && op_req != nullptr && halh->op_list != nullptr, HAL_FAIL,
                    "kesu_hal_op_init_complete(): Params error");
    KESU_HAL_ENSURE(op_req->process_scratch_size == 0 || process_scratch != nullptr, HAL_FAIL,
                    "kesu_hal_op_init_complete(): no process scratch for the %u bytes the op needs",
                    op_req->process_scratch_size);
    KESU_HAL_ENSURE(op_req->process_scratch_size == 0 || aligned16(process_scratch), HAL_MEMORY_NOT_ALIGNED,
                    "kesu_hal_op_init_complete():  process_scratch alignment error %p\n", process_scratch);
    const kesu_hal_base_layer_t *base = base_of(layer);
    KESU_HAL_ENSURE(base->in_tensor != nullptr && base->out_tensor != nullptr, HAL_FAIL,
                    "kesu_hal_op_init_complete(): In/Out tensors not set");
    void *in = base->in_tensor->data, *out = base->out_tensor->data;
    void *wgt = base->weight_tensor ? base->weight_tensor->data : nullptr;
    // A one-element weight is a constant held in the nodes, not a buffer.
    const bool wgt_buffer = base->weight_tensor != nullptr && base->weight_tensor->num_elems != 1;
    // Null pointers pass this test; 0x1010 passes and 0x1008 does not.
    KESU_HAL_ENSURE(aligned16(in) && aligned16(out) && (!wgt_buffer || aligned16(wgt)), HAL_MEMORY_NOT_ALIGNED,
                    "kesu_hal_conv_init_complete(): Unaligned data pointers in 0x%u, out 0x%u, weight 0x%u\n",
                    (unsigned)reinterpret_cast<uintptr_t>(in), (unsigned)reinterpret_cast<uintptr_t>(out),
                    (unsigned)reinterpret_cast<uintptr_t>(wgt));
    // Every buffer the layer names lies whole inside the space the cores address.
    const struct {
        const kesu_hal_tensor_t *t;
        const char *what;
    } named[3] = {{base->in_tensor, "input"}, {wgt_buffer ? base->weight_tensor : nullptr, "weight"},
                  {base->out_tensor, "output"}};
    // Absent tensors and null data are skipped. The end counts as well as the start: 512 bytes at
    // 0xFFFFFF00 would end at 0x100000100 and are refused.
    for (const auto &n : named)
        KESU_HAL_ENSURE(n.t == nullptr || n.t->data == nullptr ||
                            fits_core_space(reinterpret_cast<uintptr_t>(n.t->data), kesu_hal_tensor_bytes(n.t)),
                        HAL_MEMORY_BOUND_ERROR,
                        "ERR kesu_hal_op_init_complete(): the %s buffer at %p of %llu bytes reaches past the 4 GB the "
                        "cores address",
                        n.what, n.t->data, (unsigned long long)kesu_hal_tensor_bytes(n.t));
    const kesu_hal_configurator *row = kesu_hal_legacy_row(layer_type);
    if (row == nullptr || row->init_complete == nullptr) return refuse_type("ERROR: unsupported Layer %d\n", layer_type);
    halh->process_scratch_mem = process_scratch;
    halh->process_scratch_mem_size = op_req->process_scratch_size;
    kesu_hal_super_op copy;
    void *desc = layer_type == KESU_HAL_SUB_SUPER ? sub_exchanged(layer, &copy, false) : layer;
    HAL_RESULT r = row->init_complete(halh, desc, layer_type, op_req, process_scratch);
    if (r != HAL_SUCCESS) return r;
    kesu_hal_client_op_list_legacy *e = halh->op_list;
    {
        kesu_hal_job_set_t view;
        r = kesu_hal_get_job_set_from_op_list(&view, halh->job_set, e);
        if (r == HAL_SUCCESS) r = kesu_hal_nodes_fit_core_space(&view, e->num_jobs, "kesu_hal_op_init_complete()");
        if (r == HAL_SUCCESS)
            r = kesu_hal_op_cmpr_output_fits(&view, e->num_jobs, reinterpret_cast<uintptr_t>(out),
                                             kesu_hal_tensor_bytes(base->out_tensor), e->layer_index);
        if (r != HAL_SUCCESS) return r;
    }
    // One flag stands for input and weight. The input is preferred when it is model I/O, otherwise
    // the weight decides, and a layer without a weight leaves the flag alone.
    const kesu_hal_tensor_t *in_side = base->in_tensor->is_model_io ? base->in_tensor : base->weight_tensor;
    if (in_side != nullptr && in_side->is_model_io) e->enable_input_weight_update = 1;
    if (base->out_tensor->is_model_io) e->enable_output_update = 1;
    if ((r = kesu_hal_ubuf_sb_clear_job_set_io(e, halh->job_set, e->out_tensor_data)) != HAL_SUCCESS) return r;
    const kesu_hal_chain_steps &chain = kesu_hal_legacy_dispatch()->chain;
    return chain.update_hw_buffer_sizes_op ? chain.update_hw_buffer_sizes_op(halh) : HAL_SUCCESS;
}

// Must come before kesu_hal_op_register if job sets are to receive ids, because the counter is
// reached through the context.
HAL_RESULT kesu_hal_set_hal_ctx(kesu_hal_t halh, kesu_hal_ctx_t ctx) {
    if (halh == nullptr || ctx == nullptr) return HAL_FAIL;
    halh->hal_ctx_ptr = ctx;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_set_driver_handle(kesu_hal_t halh, ::kesu_ptr kesu_ptr) {
    if (halh == nullptr || kesu_ptr == nullptr) return HAL_FAIL;
    halh->kesu_ptr = kesu_ptr;
    return HAL_SUCCESS;
}

// ---- Registration ---------------------------------------------------------------------------

HAL_RESULT kesu_hal_op_register(kesu_hal_t halh) {
    KESU_HAL_ENSURE(halh != nullptr, HAL_FAIL, "kesu_hal_op_register(): NULL op");
    // Without a context the nodes are still numbered and translated, but no job set gets an id.
    kesu_hal_event_cb *cb = halh->hal_ctx_ptr ? halh->hal_ctx_ptr->p_cb_info : nullptr;
    const kesu_hal_configurator *row = halh->op_list ? kesu_hal_legacy_row(halh->op_list->layer_type) : nullptr;
    // A single multi-sequence recurrent op shares one id over its job sets.
    const bool one_id = halh->num_layers == 1 && row != nullptr && row->is_multi_seq != nullptr &&
                        row->is_multi_seq(halh->op_list);
    // node_id runs on across job sets, hw_sets counts hardware sets only, and n bounds the walk
    // should the list be very long or loop back.
    uint32_t node_id = 0, hw_sets = 0, n = 0;
    for (kesu_hal_job_set_t *s = halh->job_set; s != nullptr && n < kMaxWalk; s = s->next, n++) {
        // Software sets have no nodes to number or translate, and they do not count as the first
        // set for the shared id.
        if (!is_hw_set(s)) continue;
        kesu_config_virt_addr_info_t *r = s->virt_addrs;
        for (uint32_t i = 0; i < s->num_jobs && r != nullptr; i++, r = r->next_virt_addr_info_ptr) {
            hw_cfg_set_node_id(r->config_ptr, node_id);
            // Ids wrap to 0 after KESU_HAL_NODE_ID_COUNT nodes, so they repeat within a longer op.
            node_id = (node_id + 1) % KESU_HAL_NODE_ID_COUNT;
        }
        const HAL_RESULT t = kesu_hal_translate_va_to_pa_jobset_legacy(halh->kesu_ptr, s, KESU_JOB_TRANSLATE_MODE_DEFAULT);
        KESU_HAL_ENSURE(t == HAL_SUCCESS, t, "Failed to translate addr");
        if (cb != nullptr) {
            // With the counter at 5, the first set of a shared-id op takes 5 and moves it to 6,
            // and later sets take 6 - 1 = 5. Otherwise three sets take 5, 6 and 7.
            if (one_id && hw_sets > 0) {
                s->jobset_id = (uint16_t)(cb->curr_linked_list_id - 1);
            } else {
                s->jobset_id = (uint16_t)cb->curr_linked_list_id;
                cb->curr_linked_list_id++;
            }
        }
        hw_sets++;
    }
    halh->registered = 1;
    return HAL_SUCCESS;
}

}  // namespace hal_legacy
