// Shared pieces of the LSTM and GRU configurators: sub-job building through
// the sub-job driver, step-buffer views, the op information's carve, joining
// and the chain copy of the asynchronous loop.
#include <cstring>

#include "kesu_hal_legacy_rnn_internal.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy::rnn {

// The view borrows flags, cache hints, memory type, model I/O mark and ubuf setting from `like`;
// only type, shape and data pointer are its own. A null `like` fails because there is nothing to
// inherit from.
HAL_RESULT view2d(kesu_hal_tensor_t *dst, const kesu_hal_tensor_t *like, uint8_t type, uint32_t rows, uint32_t width,
                  void *data) {
    if (like == nullptr) return HAL_FAIL;
    const uint32_t dims[2] = {rows, width};
    return kesu_hal_update_tensor(dst, 2, type, like->flags, dims, data, like->cache_op_hints_set, like->cache_op_flush,
                                  like->cache_op_invalidate, like->tensor_mem_type, like->is_model_io, like->use_ubuf_sb);
}

// Describes a one-element INT32 tensor with no data buffer behind it. The update's status is
// dropped, so callers get no failure from here.
void scalar_zero(kesu_hal_tensor_t *dst) {
    const uint32_t one = 1;
    (void)kesu_hal_update_tensor(dst, 1, NPU_HAL_DATATYPE_INT32, kesu_hal_tensor_flags{}, &one, nullptr, 0, 0, 0, 0, 0, 0);
}

// Null stays null whatever the offset, so an absent buffer can't turn into a small non-null
// address that later null checks would accept.
void *at(void *p, uint64_t bytes) { return p == nullptr ? nullptr : static_cast<uint8_t *>(p) + bytes; }

// Wraps one elementwise job in a super op and hands it to the sub-job driver. `op` and `nodes` may
// both be null; on success `nodes` receives the job's node count, and on failure it is left
// untouched.
HAL_RESULT build_ew(const Pass &p, kesu_hal_cfg *op, const EwJob &j, uint16_t *nodes) {
    hal_activation_param_t act{};
    act.activation_type = j.act_type;
    act.non_linear_act.inQ = j.act_in_q;
    act.non_linear_act.outQ = j.act_out_q;
    kesu_hal_roi_info_t roi{};
    // `strided` is a bit mask: bit 0 strides the first input, bit 1 the second, bit 2 the output,
    // all with the same `stride`. A value of 5, for example, strides the first input and the
    // output, and leaves the second input's row stride at zero.
    if (j.strided & 1u) roi.row_stride_in = j.stride;
    if (j.strided & 2u) roi.row_stride_wgt = j.stride;
    if (j.strided & 4u) roi.row_stride_out = j.stride;
    kesu_hal_super_op sop;
    HAL_RESULT r = kesu_hal_update_super_op(&sop, j.a, j.b, j.out, nullptr, nullptr, nullptr, nullptr, j.quant,
                                            j.act_type ? &act : nullptr, j.cu_shift, p.layer->flags, 0,
                                            j.strided ? &roi : nullptr, (uint8_t)p.layer->ubuf_sb_session_layer_type);
    if (r != HAL_SUCCESS) return r;
    elemwise_op rec{};
    rec.p_op = &sop;
    rec.core_type = p.core_type;
    rec.force_extn_cfg = p.extn;
    uint16_t local = 0;
    // Stands in when the caller passes no op, so the driver always has a config to write to.
    kesu_hal_cfg scratch_op{};
    // Taken before the driver call because in the GET_REQ step the node count is worked out from
    // how much the call grows `cfg_mem_size`. In other steps the count comes from `local`.
    const uint32_t cfg_before = p.req->cfg_mem_size;
    r = kesu_hal_call_get_req_init(op ? op : &scratch_op, &rec, j.type, p.smm, p.smm_cfg, p.smm_coproc, p.req, p.step,
                                   &local, 1, p.extn);
    if (r == HAL_SUCCESS && nodes != nullptr)
        *nodes = p.step == GET_REQ ? (uint16_t)nodes_sized(cfg_before, p.req->cfg_mem_size) : local;
    return r;
}

// Same path as build_ew for a matrix product, except that the caller chooses `is_sub_op` and the
// super op goes to the driver directly, with no elementwise record around it.
HAL_RESULT build_gemm(const Pass &p, kesu_hal_cfg *op, kesu_hal_tensor_t *in, kesu_hal_tensor_t *wgt, int32_t *bias,
                      kesu_hal_tensor_t *out, uint16_t scale, uint8_t shift, uint8_t is_sub_op, uint16_t *nodes) {
    // The casts narrow to signed fields, so `scale` has to stay at or below 32767 and `shift` at
    // or below 127 to keep their values.
    const hal_quant_param_t q{(int16_t)scale, (int8_t)shift, 0};
    kesu_hal_super_op sop;
    HAL_RESULT r = kesu_hal_update_super_op(&sop, in, wgt, out, bias, nullptr, nullptr, nullptr, &q, nullptr, 0,
                                            p.layer->flags, 0, nullptr, (uint8_t)p.layer->ubuf_sb_session_layer_type);
    if (r != HAL_SUCCESS) return r;
    uint16_t local = 0;
    kesu_hal_cfg scratch_op{};
    const uint32_t cfg_before = p.req->cfg_mem_size;
    r = kesu_hal_call_get_req_init(op ? op : &scratch_op, &sop, KESU_HAL_GEMM_SUPER, p.smm, p.smm_cfg, p.smm_coproc,
                                   p.req, p.step, &local, is_sub_op, p.extn);
    if (r == HAL_SUCCESS && nodes != nullptr)
        *nodes = p.step == GET_REQ ? (uint16_t)nodes_sized(cfg_before, p.req->cfg_mem_size) : local;
    return r;
}

// Takes 8-byte aligned, zeroed space from the static memory. Returns null when the request doesn't
// fit, so callers must check before filling it.
void *carve_info(Kesu_HAL_SimpleMemMgr *smm, uint32_t size) {
    void *p = kesu_hal_smm_malloc_algn_legacy(smm, size, 8);
    KESU_HAL_ENSURE(p != nullptr, nullptr, "ERR recurrent op information of %u bytes does not fit the static memory",
                    size);
    std::memset(p, 0, size);
    return p;
}

// Folds ops[1] to ops[n-1] into ops[0] in index order, which makes ops[0] the combined config.
// With `n` of 0 or 1 there is nothing to join and the call succeeds. A failure stops at once and
// keeps the joins already made.
HAL_RESULT join_jobs(kesu_hal_cfg *ops, uint32_t n) {
    for (uint32_t i = 1; i < n; i++) {
        const HAL_RESULT r = kesu_hal_join_sub_ops(&ops[0], &ops[i]);
        if (r != HAL_SUCCESS) return r;
    }
    return HAL_SUCCESS;
}

// The two checks fail with different codes: a nonlinear Q other than 15 gives HAL_FAIL, and an
// accurate Q outside kActQMin to kActQMax gives HAL_UNSUPPORTED_PARAMETER. The nonlinear check
// comes first and decides the code when both are wrong.
HAL_RESULT check_act_q(uint8_t q_accurate, uint8_t q_nonlinear, const char *name) {
    KESU_HAL_ENSURE(q_nonlinear == 15, HAL_FAIL, "ERR Unsupported nonlinear q-factor = %u.\n", q_nonlinear);
    KESU_HAL_ENSURE(q_accurate >= kActQMin && q_accurate <= kActQMax, HAL_UNSUPPORTED_PARAMETER,
                    "ERR %s with q_accurate = %u is not supported: the activations take Q %u to %u\n", name, q_accurate,
                    kActQMin, kActQMax);
    return HAL_SUCCESS;
}

HAL_RESULT check_step_alignment(uint32_t in_size, uint32_t out_size, uint32_t batch, uint32_t in_type,
                                uint32_t out_type, const char *name) {
    // Widening before the multiplication keeps size times batch from wrapping at 32 bits.
    const uint32_t x = packed_bytes((uint64_t)in_size * batch, in_type), h = packed_bytes((uint64_t)out_size * batch, out_type);
    // Both sizes must pass: a step of 40 bytes is refused since 40 % 16 is 8, while 48 is
    // accepted.
    KESU_HAL_ENSURE(x % 16 == 0 && h % 16 == 0, HAL_FAIL,
                    "ERR %s multi-sequence steps of %u input and %u output bytes are not 16-byte aligned\n", name, x,
                    h);
    return HAL_SUCCESS;
}

// A job with zero nodes is refused just like one with several. The logged job number counts from
// 1.
bool one_node_per_job(const uint16_t *nodes, uint32_t jobs, const char *name) {
    for (uint32_t i = 0; i < jobs; i++)
        KESU_HAL_ENSURE(nodes[i] == 1, false,
                        "ERR %s multi-sequence: step job %u needs %u nodes; the step loop needs one node per job", name,
                        i + 1, nodes[i]);
    return true;
}

// Sets one address in both places that hold it, the record and the hardware config, so the two
// agree. The record is written first, so it already has the new address if the config setter
// fails.
HAL_RESULT aim(kesu_config_virt_addr_info_t *rec, Side side, uint32_t addr) {
    if (rec == nullptr || rec->config_ptr == nullptr) return HAL_FAIL;
    switch (side) {
    case SIDE_IN: rec->inputAddr = addr; return from_core(hw_cfg_set_in_addr(rec->config_ptr, addr));
    case SIDE_WGT: rec->weightAddr = addr; return from_core(hw_cfg_set_wgt_addr(rec->config_ptr, addr));
    case SIDE_OUT: rec->outputAddr = addr; return from_core(hw_cfg_set_out_addr(rec->config_ptr, addr));
    }
    // Reached only when `side` is none of the three handled values.
    return HAL_FAIL;
}

// Copies the current addresses of chain `a` onto chain `c`, node by node. The walk ends after `n`
// nodes or at the end of the shorter chain, and ending early still counts as success.
HAL_RESULT mirror_chain(const kesu_config_virt_addr_info_t *a, kesu_config_virt_addr_info_t *c, uint32_t n) {
    for (uint32_t i = 0; i < n && a != nullptr && c != nullptr;
         i++, a = a->next_virt_addr_info_ptr, c = c->next_virt_addr_info_ptr) {
        HAL_RESULT r = aim(c, SIDE_IN, a->inputAddr);
        if (r == HAL_SUCCESS) r = aim(c, SIDE_OUT, a->outputAddr);
        // A zero weight address means there is none to carry over, and a node whose second operand
        // is a scalar is skipped too. In both cases `c` keeps its own weight setting.
        if (r == HAL_SUCCESS && a->weightAddr != 0 && !hw_cfg_is_elemwise_wgt_scalar(c->config_ptr))
            r = aim(c, SIDE_WGT, a->weightAddr);
        if (r != HAL_SUCCESS) return r;
    }
    return HAL_SUCCESS;
}

// Handles the first two jobs of the step, n[0] and n[1], and leaves `v` just past them, where
// bind_elemwise_rows expects to start.
HAL_RESULT bind_products(kesu_hal_job_set_t *v, const num_jobs_t *n, buf_update_type_t step,
                         const ProductBind prod[2]) {
    kesu_hal_job_set_t next;
    for (uint32_t j = 0; j < 2; j++) {
        const ProductBind &p = prod[j];
        HAL_RESULT r = HAL_SUCCESS;
        // A product with no weight tensor is not bound in this step, but its nodes are still
        // skipped below.
        if (step == INIT_COMPLETE && p.wgt != nullptr) {
            r = kesu_hal_gemm_subop_init_complete(p.in, p.wgt, p.bias, p.out, p.wgt->meta_info, n[j].num_hw_jobs, v);
            if (r != HAL_SUCCESS) kesu_hal_err("ERR init complete for GEMM 1 failed. result = %x\n", (unsigned)r);
        } else if (step == REINIT) {
            r = hal_gemm_update_io_buffers(n[j].num_hw_jobs, p.in_addr, p.out_addr, v);
        }
        if (r != HAL_SUCCESS) return r;
        // Runs for every step value, since the next job is found only by moving past this one's
        // nodes.
        if ((r = kesu_hal_advance_nodes_in_jobset_legacy(v, n[j].num_hw_jobs, &next)) != HAL_SUCCESS) return r;
        *v = next;
    }
    return HAL_SUCCESS;
}

// Each row holds the three addresses of one elementwise job, in the order kesu_hal_elemwise_reinit
// takes them. `failed` is written only on failure, with the row's index.
HAL_RESULT bind_elemwise_rows(kesu_hal_job_set_t *v, const num_jobs_t *n, const uint64_t (*rows)[3], uint32_t count,
                              uint32_t *failed) {
    for (uint32_t j = 0; j < count; j++)
        for (uint32_t k = 0; k < 3; k++) {
            // All rows are checked before any is bound, so an address beyond 32 bits leaves every
            // job as it was. This also keeps the narrowing casts in the second loop from losing
            // bits.
            if (rows[j][k] <= UINT32_MAX) continue;
            *failed = j;
            kesu_hal_err("ERR a recurrent step's job %u would lie at 0x%llx, past the 4 GB the cores address; buffers "
                         "not bound\n",
                         (unsigned)(j + 3), (unsigned long long)rows[j][k]);
            return HAL_MEMORY_BOUND_ERROR;
        }
    kesu_hal_job_set_t next;
    for (uint32_t j = 0; j < count; j++) {
        // The two products take the first two entries, so row 0 uses n[2], which the log above
        // calls job 3.
        const uint16_t cnt = n[j + 2].num_hw_jobs;
        HAL_RESULT r = kesu_hal_elemwise_reinit((uint32_t)rows[j][0], (uint32_t)rows[j][1], (uint32_t)rows[j][2], cnt, v);
        // No advance after the last row, because no further job is needed; `v` stays on the last
        // one bound.
        if (r == HAL_SUCCESS && j + 1 < count) {
            r = kesu_hal_advance_nodes_in_jobset_legacy(v, cnt, &next);
            if (r == HAL_SUCCESS) *v = next;
        }
        if (r != HAL_SUCCESS) {
            *failed = j;
            return r;
        }
    }
    return HAL_SUCCESS;
}

// Only upper limits are enforced, so an update may name fewer buffers than the layer has.
// merge_io_bufs indexes by these counts and relies on them fitting its arrays.
HAL_RESULT check_io_buf_counts(const kesu_hal_update_in_out_buffers *u, uint32_t max_in, uint32_t max_out,
                               const char *fn) {
    if (u == nullptr) return HAL_FAIL;
    KESU_HAL_ENSURE(u->num_in_bufs <= max_in && u->num_out_bufs <= max_out, HAL_FAIL,
                    "ERR %s failed. wrong io buf nums %d, %d\n", fn, u->num_in_bufs, u->num_out_bufs);
    return HAL_SUCCESS;
}

// Overlays the caller's new buffers on the addresses already held. With 0x1000 and 0x2000 held and
// a list of null and 0x3000, the result is 0x1000 and 0x3000, and `changed` is true. Passing the
// same addresses again leaves it false.
HAL_RESULT merge_io_bufs(const kesu_hal_update_in_out_buffers *u, uint32_t *in, uint32_t *out, bool *changed) {
    *changed = false;
    const struct {
        uint8_t n;
        void **list;
        uint32_t *dst;
    } sides[2] = {{u->num_in_bufs, u->in_tensor_data_buf, in}, {u->num_out_bufs, u->out_tensor_data_buf, out}};
    for (const auto &sd : sides)
        for (uint32_t i = 0; i < sd.n && sd.list != nullptr; i++) {
            // A null entry means keep the address already held.
            if (sd.list[i] == nullptr) continue;
            uint32_t a = 0;
            // Fails when the pointer can't be expressed as a 32-bit address; entries merged before
            // it stay replaced.
            if (addr32(sd.list[i], &a) != HAL_SUCCESS) return HAL_FAIL;
            if (a != sd.dst[i]) *changed = true;
            sd.dst[i] = a;
        }
    return HAL_SUCCESS;
}

}  // namespace hal_legacy::rnn

namespace hal_legacy {

// Duplicates `n` nodes as a separate chain, with records from `smm` and hardware configs from
// `smm_cfg`. Buffer addresses are copied unchanged. Returns null if the source chain is shorter
// than `n` or memory runs out.
kesu_config_virt_addr_info_t *kesu_hal_copy_per_seq_jobs(kesu_config_virt_addr_info_t *first, uint32_t n,
                                                         Kesu_HAL_SimpleMemMgr *smm, Kesu_HAL_SimpleMemMgr *smm_cfg) {
    if (first == nullptr || n == 0 || smm == nullptr || smm_cfg == nullptr) return nullptr;
    kesu_config_virt_addr_info_t *head = nullptr, *prev = nullptr;
    const kesu_config_virt_addr_info_t *src = first;
    for (uint32_t i = 0; i < n; i++, src = src->next_virt_addr_info_ptr) {
        if (src == nullptr || src->config_ptr == nullptr) return nullptr;
        auto *rec = static_cast<kesu_config_virt_addr_info_t *>(
            kesu_hal_smm_malloc_algn_legacy(smm, (uint32_t)sizeof(kesu_config_virt_addr_info_t), 4));
        auto *cfg = static_cast<Kesu_HW_Config_V6 *>(kesu_hal_smm_malloc_algn_legacy(smm_cfg, KESU_HW_CFG_SIZE, 64));
        KESU_HAL_ENSURE(rec != nullptr && cfg != nullptr, nullptr,
                        "ERR kesu_hal_copy_per_seq_jobs(): no memory for the copy of node %u", i);
        *rec = *src;
        std::memcpy(cfg, src->config_ptr, KESU_HW_CFG_SIZE);
        // The struct copy brought the source's pointers along. Both must be replaced, or the copy
        // would share the source's config and run on into its chain.
        rec->config_ptr = cfg;
        rec->next_virt_addr_info_ptr = nullptr;
        if (prev != nullptr) {
            // The chain is linked twice: the hardware follows the address inside the config, the
            // driver follows the record pointer.
            const uint64_t next = reinterpret_cast<uintptr_t>(cfg);
            if (hw_cfg_set_nextCfg(prev->config_ptr, &next, 0) != ::HAL_SUCCESS) return nullptr;
            prev->next_virt_addr_info_ptr = rec;
        } else {
            head = rec;
        }
        prev = rec;
    }
    // The last config was copied with whatever link its source had, so it is marked as the end
    // here. `prev` can't be null because `n` is at least 1.
    set_cfg_last_node(prev->config_ptr);
    return head;
}

// Sends one event per node, synchronously; `info` lives on the stack, so the callback must copy
// what it wants to keep.
void kesu_hal_multi_seq_send_coproc_event_legacy(kesu_hal_job_set_t *first, const kesu_hal_event_cb *cb,
                                                 uint16_t layer_index, uint32_t done_cycles[2][10],
                                                 uint32_t wait_cycles[2][10], uint16_t repeat_count) {
    if (first == nullptr || cb == nullptr || cb->callback == nullptr) return;
    // The cap bounds the column index into the cycle tables, so the constant must not exceed their
    // 10 columns. `total_nodes` still reports the full job count.
    const uint32_t n = first->num_jobs < KESU_HAL_MULTI_SEQ_EVENT_NODES ? first->num_jobs : KESU_HAL_MULTI_SEQ_EVENT_NODES;
    for (uint32_t i = 0; i < n; i++) {
        hal_event_runtime_coproc_info info{};
        info.layer_index = layer_index;
        info.node_idx = (uint16_t)i;
        info.total_nodes = first->num_jobs;
        info.linked_list_id = first->jobset_id;
        info.num_repeat = repeat_count;
        for (uint32_t c = 0; c < 2; c++) {
            info.total_node_done_cycle[c] = done_cycles[c][i];
            info.total_dma_rd_wait_cycle[c] = wait_cycles[c][i];
        }
        (void)cb->callback(HAL_EVENT_RUNTIME_COPROC_INFO, &info, cb->user_ptr);
    }
}

// Splits the static memory into its regions and points the pass at them for the INIT step. `p`
// keeps pointers into `mem`, so `mem` must outlive it. `p->extn` is not set here and keeps the
// caller's value.
HAL_RESULT rnn::init_pass(void *static_mem, kesu_hal_op_req *req, const kesu_hal_base_layer *layer, rnn::InitMem *mem,
                          rnn::Pass *p) {
    HAL_RESULT r = kesu_hal_static_mem_regions(static_mem, req, &mem->cfg, &mem->coproc, &mem->rec);
    if (r != HAL_SUCCESS) return r;
    p->smm = &mem->rec;
    p->smm_cfg = &mem->cfg;
    p->smm_coproc = &mem->coproc;
    p->req = req;
    p->step = INIT;
    p->layer = layer;
    return kesu_hal_get_core_type(layer->flags.core_affinity_type, layer->flags.core_selection, &p->core_type);
}

}  // namespace hal_legacy
