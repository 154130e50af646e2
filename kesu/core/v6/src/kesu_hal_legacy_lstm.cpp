// LSTM configurator of the online-configured HAL: the nine jobs of one step
// (x·W and h·R by the GEMM configurator, gates, cell and output by the
// element-wise configurator), requirements, init, buffer binding at init
// completion and re-init. Several sequence steps run as a host loop over the
// step chain (kesu_hal_legacy_rnn_rt.cpp).
#include <cstring>

#include "kesu_hal_legacy_rnn_internal.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy {
namespace {

using namespace rnn;

constexpr uint32_t kJobs = 9;
constexpr uint32_t kTcmBytes = 49152;

struct Shape {
    uint32_t H, Ha, S, B, I;
};

uint32_t last_dim(const kesu_hal_tensor_t *t) { return t->ndim == 0 ? 1 : t->dims[t->ndim - 1]; }

HAL_RESULT shape_of(const kesu_hal_lstm *l, Shape *s) {
    const kesu_hal_tensor_t *in = l->layer.in_tensor;
    KESU_HAL_ENSURE(in != nullptr && l->layer.out_tensor != nullptr && l->layer.weight_tensor != nullptr &&
                        l->weight_R != nullptr && l->output_R != nullptr && l->output_W != nullptr &&
                        l->cell != nullptr && in->ndim >= 2,
                    HAL_FAIL, "ERR LSTM description misses a tensor");
    s->H = last_dim(l->output_R) / 4;
    s->Ha = (s->H + 7u) / 8u * 8u;
    s->S = in->ndim >= 3 ? in->dims[0] : 1;
    s->B = in->ndim >= 3 ? in->dims[1] : in->dims[0];
    s->I = last_dim(in);
    KESU_HAL_ENSURE(
        s->H != 0 && s->S != 0 && s->B != 0 && s->B < (1u << 14) && s->S <= UINT16_MAX && s->I <= UINT16_MAX,
        HAL_UNSUPPORTED_PARAMETER, "ERR LSTM with %u steps, batch %u, input %u and hidden %u is not supported", s->S,
        s->B, s->I, s->H);
    // The step chains write S steps of x's batch of H values into Y, no
    // more: a Y whose dims hold other elements would keep elements no node
    // writes, or take rows past its end.
    const kesu_hal_tensor_t *out = l->layer.out_tensor;
    KESU_HAL_ENSURE(out->num_elems == (uint64_t)s->S * s->B * s->H, HAL_UNSUPPORTED_PARAMETER,
                    "ERR LSTM Y of %u elements is not %u steps of batch %u, %u nodes", (unsigned)out->num_elems, s->S,
                    s->B, s->H);
    return HAL_SUCCESS;
}

// The input and output seen as one sequence step; the originals come back on destruction.
struct OneStep {
    kesu_hal_lstm *l;
    kesu_hal_tensor_t in, out;
    bool on = false;
    OneStep(kesu_hal_lstm *lstm, uint32_t S) : l(lstm), in(*lstm->layer.in_tensor), out(*lstm->layer.out_tensor) {
        if (S <= 1) return;
        on = true;
        for (kesu_hal_tensor_t *t : {l->layer.in_tensor, l->layer.out_tensor}) {
            t->dims[0] = 1;
            t->num_elems /= S;
            t->data_size /= S;
        }
    }
    ~OneStep() {
        if (!on) return;
        *l->layer.in_tensor = in;
        *l->layer.out_tensor = out;
    }
};

// Jobs 1 and 2 ask the cache to be cleaned and invalidated on their results.
void product_cache_hint(kesu_hal_tensor_t *t) {
    if (t->cache_op_hints_set) {
        t->cache_op_flush = 1;
        t->cache_op_invalidate = 1;
    }
}

// Job 1 over every step at once: x [S x B, input] times W into the process
// scratch [S x B, 4 Ha] (32-bit); the one-step views are on, so both grow by S.
// The scratch is not known before initialisation completes: `out_data` stands in.
void all_steps_views(const kesu_hal_lstm *l, const Shape &s, void *out_data, kesu_hal_tensor_t *x,
                     kesu_hal_tensor_t *scr) {
    *x = *l->layer.in_tensor;
    x->ndim = 2;
    x->dims[0] = s.S * s.B;
    x->dims[1] = s.I;
    x->num_elems = x->num_elems * s.S;
    x->data_size = x->data_size * s.S;
    *scr = *l->output_W;
    scr->ndim = 2;
    scr->dims[0] = s.S * s.B;
    scr->dims[1] = 4 * s.Ha;
    scr->num_elems = s.S * s.B * 4 * s.Ha;
    scr->data_size = scr->num_elems * 4;
    scr->data = out_data;
}

// The product over every step reads the input rows at the stride of the
// weight's stored rows; sub-byte weights whose rows are padded to whole 16-byte
// units would read every step after the first from the wrong place, so those
// layers keep the input product in each step's chain.
bool all_steps_product_fits(const kesu_hal_lstm *l, const Shape &s) {
    const uint32_t bits = get_hal_data_type_bit_width(l->layer.weight_tensor->data_type);
    return bits >= 8 || ((uint64_t)s.I * bits) % 128u == 0;
}

// How the steps of a sequence run: a forward multi-sequence op in repeat
// lists, with job 1 once over every step where that product fits. The step
// chain is the jobs every step runs (job 1 left out when it runs once).
struct SeqPlan {
    bool multi, rpt, gemm_opt;
    uint32_t step_jobs() const { return gemm_opt ? kJobs - 1 : kJobs; }
    // A multi-sequence op needs one node per job of its step chain.
    bool nodes_fit(const uint16_t *nodes) const {
        return !multi || rnn::one_node_per_job(gemm_opt ? nodes + 1 : nodes, step_jobs(), "LSTM");
    }
    // The input products of every step live in the process scratch.
    void raise_scratch(const Shape &s, kesu_hal_op_req *req) const {
        if (!gemm_opt) return;
        const uint32_t need = kesu_hal_lstm_scratch_size_gemm_opt(s.H, s.S, s.B);
        if (req->process_scratch_size < need) req->process_scratch_size = need;
    }
};

SeqPlan seq_plan(const kesu_hal_lstm *l, const Shape &s) {
    SeqPlan q{};
    q.multi = s.S > 1;
    q.rpt = q.multi && l->direction == DIR_FORWARD;
    q.gemm_opt = q.rpt && is_lstm_multi_seq_gemm_opt_enabled(s.S, l->direction) && all_steps_product_fits(l, s);
    return q;
}

// The nine jobs in order into ops (INIT) or sized into the request (GET_REQ);
// with `gemm_opt` job 1 runs once over every step.
HAL_RESULT build_jobs(const Pass &p, kesu_hal_lstm *l, const Shape &s, kesu_hal_cfg *ops, uint16_t *nodes,
                      bool gemm_opt = false) {
    auto op = [&](uint32_t i) { return ops ? &ops[i] : nullptr; };
    product_cache_hint(l->output_W);
    product_cache_hint(l->output_R);
    kesu_hal_tensor_t x_all, scr;
    all_steps_views(l, s, l->output_W->data, &x_all, &scr);
    HAL_RESULT r = build_gemm(p, op(0), gemm_opt ? &x_all : l->layer.in_tensor, l->layer.weight_tensor, l->bias_W,
                              gemm_opt ? &scr : l->output_W, l->requant_scale_w, l->requant_shift_w, 0, &nodes[0]);
    if (r != HAL_SUCCESS) return r;
    r = build_gemm(p, op(1), l->layer.out_tensor, l->weight_R, l->bias_R, l->output_R, l->requant_scale_r,
                   l->requant_shift_r, 1, &nodes[1]);
    if (r != HAL_SUCCESS) return r;
    KESU_HAL_ENSURE(!kesu_hal_lstm_is_sw_job_req(s.H), HAL_FAIL, "ERR SW job alignment is not supported in HAL");
    const uint32_t H = s.H, Ha = s.Ha, B = s.B;
    void *W = l->output_W->data, *R = l->output_R->data;
    kesu_hal_tensor_t wv[6], rv[4], cv, zero, outv;
    const kesu_hal_tensor_t *ow = l->output_W, *orr = l->output_R;
    const uint8_t i32 = NPU_HAL_DATATYPE_INT32, i16 = NPU_HAL_DATATYPE_INT16;
    // W views: [0] x·W gates 32-bit (3Ha), [1] gates i,o,f 16-bit (3Ha), [2] g 32-bit,
    // [3] f 16-bit, [4] i 16-bit, [5] o 16-bit.
    if (view2d(&wv[0], ow, i32, B, 3 * Ha, W) != HAL_SUCCESS || view2d(&wv[1], ow, i16, B, 3 * Ha, W) != HAL_SUCCESS ||
        view2d(&wv[2], ow, i32, B, H, at(W, 12ull * Ha)) != HAL_SUCCESS ||
        view2d(&wv[3], ow, i16, B, H, at(W, 4ull * Ha)) != HAL_SUCCESS ||
        view2d(&wv[4], ow, i16, B, H, W) != HAL_SUCCESS || view2d(&wv[5], ow, i16, B, H, at(W, 2ull * Ha)) != HAL_SUCCESS ||
        // R views: [0] h·R gates (3Ha), [1] h·R g, [2] R 32-bit (H), [3] R + 4Ha 32-bit (H).
        view2d(&rv[0], orr, i32, B, 3 * Ha, R) != HAL_SUCCESS ||
        view2d(&rv[1], orr, i32, B, H, at(R, 12ull * Ha)) != HAL_SUCCESS ||
        view2d(&rv[2], orr, i32, B, H, R) != HAL_SUCCESS || view2d(&rv[3], orr, i32, B, H, at(R, 4ull * Ha)) != HAL_SUCCESS ||
        view2d(&cv, l->cell, i32, B, H, l->cell->data) != HAL_SUCCESS ||
        view2d(&outv, l->layer.out_tensor, l->layer.out_tensor->data_type, B, H, l->layer.out_tensor->data) != HAL_SUCCESS)
        return HAL_FAIL;
    outv.zero = l->layer.out_tensor->zero;
    outv.step_size = l->layer.out_tensor->step_size;
    outv.step_size_q = l->layer.out_tensor->step_size_q;
    scalar_zero(&zero);

    hal_quant_param_t q9{};
    if (l->layer.out_tensor->data_type == NPU_HAL_DATATYPE_INT32) {
        KESU_HAL_ENSURE(l->output32 != nullptr, HAL_FAIL, "ERR LSTM with a 32-bit output needs its 32-bit scaling");
        q9 = hal_quant_param_t{(int16_t)l->output32->step_size,
                               (int8_t)(l->output32->step_size_q - l->layer.out_tensor->step_size_q), 0};
    } else {
        if (!kesu_hal_is_tensor_quantizable(l->layer.out_tensor)) return HAL_FAIL;
        q9 = hal_quant_param_t{(int16_t)l->requant_scale, (int8_t)l->requant_shift, l->layer.out_tensor->zero};
    }
    const uint32_t st = B > 1 ? Ha * 16u : 0;
    auto strided = [&](uint8_t bits) { return (uint8_t)(B > 1 ? bits : 0); };
    const EwJob jobs[7] = {
        {KESU_HAL_ADD_SUPER, &wv[0], &rv[0], &wv[1], HAL_ACT_SIGMOID, l->q_accurate, l->q_nonlinear, 0, nullptr, st,
         strided(7)},
        {KESU_HAL_ADD_SUPER, &wv[2], &rv[1], &wv[2], HAL_ACT_TANH, l->q_accurate, l->q_accurate, 0, nullptr, st,
         strided(7)},
        {KESU_HAL_MUL_SUPER, &cv, &wv[3], &rv[2], 0, 0, 0, 15, nullptr, st, strided(6)},
        {KESU_HAL_MUL_SUPER, &wv[2], &wv[4], &rv[3], 0, 0, 0, 15, nullptr, st, strided(7)},
        {KESU_HAL_ADD_SUPER, &rv[2], &rv[3], &cv, 0, 0, 0, 0, nullptr, st, strided(3)},
        {KESU_HAL_ADD_SUPER, &cv, &zero, &rv[2], HAL_ACT_TANH, l->q_accurate, l->q_accurate, 0, nullptr, st,
         strided(4)},
        {KESU_HAL_MUL_SUPER, &rv[2], &wv[5], &outv, 0, 0, 0, 15, &q9, st, strided(3)},
    };
    for (uint32_t i = 0; i < 7; i++)
        if ((r = build_ew(p, op(i + 2), jobs[i], &nodes[i + 2])) != HAL_SUCCESS) return r;
    return HAL_SUCCESS;
}

uint32_t ctx_size(bool extn) { return info_size<kesu_hal_lstm_ctx_t, kesu_hal_lstm_ctx_extn_legacy>(extn); }
// Bytes of the state slot a stateful op carries (0 for a stateless one).
uint32_t state_slot_bytes(const kesu_hal_lstm *l, const Shape &s) {
    return l->stateless ? 0u : s.H * s.B * get_data_type_size_legacy(l->layer.out_tensor->data_type);
}

bool async_wanted(const kesu_hal_lstm *l) { return kesu_hal_lstm_is_async_proc_enabled() && !l->layer.flags.disable_async; }

HAL_RESULT check_multi_seq(const Shape &s, const kesu_hal_lstm *l) {
    const uint32_t out_size = last_dim(l->layer.out_tensor);
    KESU_HAL_ENSURE(s.I % 16 == 0 && out_size % 16 == 0 && 4ull * s.I <= kTcmBytes && out_size <= kTcmBytes, HAL_FAIL,
                    "ERR LSTM multi-sequence with input size = %u output size = %u is not supported\n", s.I, out_size);
    return check_step_alignment(s.I, out_size, s.B, l->layer.in_tensor->data_type, l->layer.out_tensor->data_type,
                                "LSTM");
}

// The records of the chain's nodes 0..8, in order.
void chain_records(kesu_hal_job_set_t *set, kesu_config_virt_addr_info_t **recs) {
    kesu_config_virt_addr_info_t *r = set->virt_addrs;
    for (uint32_t i = 0; i < kJobs; i++, r = r ? r->next_virt_addr_info_ptr : nullptr) recs[i] = r;
}

void set_fields(kesu_config_virt_addr_info_t *r, int wgt, int in, int out) {
    if (wgt >= 0) set_cache_field(&r->flags, KESU_CACHE_WEIGHT_SHIFT, (uint32_t)wgt);
    if (in >= 0) set_cache_field(&r->flags, KESU_CACHE_INPUT_SHIFT, (uint32_t)in);
    if (out >= 0) set_cache_field(&r->flags, KESU_CACHE_OUTPUT_SHIFT, (uint32_t)out);
}

void record_chain(kesu_hal_lstm_ctx_extn_legacy *x, uint32_t c, kesu_config_virt_addr_info_t **recs) {
    x->p_x_virt[c] = recs[0];
    x->p_hs_virt[c] = recs[1];
    x->p_h_virt[c] = recs[8];
    x->p_x_hw_cfg[c] = recs[0]->config_ptr;
    x->p_hs_hw_cfg[c] = recs[1]->config_ptr;
    x->p_h_hw_cfg[c] = recs[8]->config_ptr;
}

// Several sequences: the loop's records, and with the asynchronous loop a copy
// of the chain as the op's second job set.
HAL_RESULT create_multi_seq_jobset(kesu_hal_cfg *op, kesu_hal_lstm_ctx_t *ctx, bool async, Kesu_HAL_SimpleMemMgr *smm,
                                   Kesu_HAL_SimpleMemMgr *smm_cfg) {
    kesu_hal_lstm_ctx_extn_legacy *x = lstm_extn(ctx);
    std::memset(x, 0, sizeof(*x));
    kesu_config_virt_addr_info_t *recs[kJobs];
    chain_records(op->job_set, recs);
    for (uint32_t i = 0; i < kJobs; i++)
        if (recs[i] == nullptr) return HAL_FAIL;
    if (async) {
        set_fields(recs[0], -1, 1, 3);
        set_fields(recs[1], -1, 3, 3);
        for (uint32_t i : {2u, 3u, 5u, 6u, 7u}) set_fields(recs[i], -1, 0, 0);
        set_fields(recs[4], -1, 3, 0);
        set_fields(recs[8], 0, 0, 3);
        kesu_config_virt_addr_info_t *copy = kesu_hal_copy_per_seq_jobs(recs[0], kJobs, smm, smm_cfg);
        auto *set = copy ? static_cast<kesu_hal_job_set_t *>(kesu_hal_smm_malloc_algn_legacy(
                               smm, (uint32_t)sizeof(kesu_hal_job_set_t), alignof(kesu_hal_job_set_t)))
                         : nullptr;
        KESU_HAL_ENSURE(set != nullptr, HAL_FAIL,
                        "ERR kesu_hal_lstm_create_multi_seq_async_jobset(): no memory for the second chain");
        *set = *op->job_set;
        set->virt_addrs = copy;
        set->job_list = (uint32_t)(reinterpret_cast<uintptr_t>(copy->config_ptr) / 64u);
        set->next = nullptr;
        op->job_set->next = set;
        op->num_job_sets = 2;
        kesu_config_virt_addr_info_t *copies[kJobs];
        chain_records(set, copies);
        record_chain(x, 1, copies);
        HAL_RESULT r = kesu_hal_async_init_job(&x->async_jobs[0], 1u << 1);
        if (r == HAL_SUCCESS) r = kesu_hal_async_init_job(&x->async_jobs[1], 1u << 2);
        if (r != HAL_SUCCESS) return r;
    }
    record_chain(x, 0, recs);
    ctx->is_async_enabled = async ? 1 : 0;
    x->x_stride = packed_bytes((uint64_t)ctx->num_input * ctx->num_batch, ctx->input_dtype);
    x->h_stride = packed_bytes((uint64_t)ctx->num_batch * ctx->num_nodes, ctx->out_dtype);
    return HAL_SUCCESS;
}

}  // namespace

bool is_lstm_multi_seq_gemm_opt_enabled(uint32_t num_seq, uint32_t direction) {
    return num_seq <= 160 && direction == DIR_FORWARD;
}
bool kesu_hal_lstm_is_sw_job_req(uint32_t num_nodes) { return (2u * num_nodes) % 16u != 0; }
bool kesu_hal_lstm_is_async_proc_enabled(void) { return kesu_hal_is_async_enabled(); }

void kesu_hal_lstm_get_split_info(uint32_t num_seq, kesu_hal_lstm_split_info *info) {
    if (info == nullptr) return;
    info->max_rpt_count = 255;
    info->res_rpt_count = num_seq >= 2 ? (uint8_t)((num_seq - 2) % 256) : 0;
    info->max_rpt_seq_jobs = num_seq >= 1 ? (num_seq - 1) / 256 : 0;
    info->res_seq_jobs = num_seq >= 1 ? (num_seq - 1) % 256 : 0;
}

uint32_t kesu_hal_lstm_scratch_size_gemm_opt(uint32_t num_nodes, uint32_t num_seq, uint32_t num_batch) {
    return num_seq * num_batch * num_nodes * 16u;
}

// ---- Requirements -----------------------------------------------------------------------

HAL_RESULT kesu_hal_lstm_get_req(kesu_hal_lstm *l, kesu_hal_op_req *req) {
    if (l == nullptr || req == nullptr) return HAL_FAIL;
    HAL_RESULT r = check_act_q(l->q_accurate, l->q_nonlinear, "LSTM");
    if (r != HAL_SUCCESS) return r;
    Shape s{};
    r = shape_of(l, &s);
    if (r != HAL_SUCCESS) return r;
    if (s.S > 1 && (r = check_multi_seq(s, l)) != HAL_SUCCESS) return r;
    Pass p;
    p.req = req;
    p.layer = &l->layer;
    if ((r = kesu_hal_get_core_type(l->layer.flags.core_affinity_type, l->layer.flags.core_selection, &p.core_type)) !=
        HAL_SUCCESS)
        return r;
    uint16_t nodes[kJobs] = {};
    const SeqPlan plan = seq_plan(l, s);
    const bool rpt = plan.rpt, gemm_opt = plan.gemm_opt;
    {
        OneStep one(l, s.S);
        r = build_jobs(p, l, s, nullptr, nodes, gemm_opt);
    }
    if (r == HAL_SUCCESS && !plan.nodes_fit(nodes)) r = HAL_UNSUPPORTED_PARAMETER;
    if (r != HAL_SUCCESS) {
        kesu_hal_err("ERR LSTM get req failed. result = %x\n", (unsigned)r);
        kesu_hal_ubuf_sb_get_mem(&l->layer, req, 0);
        return r;
    }
    const bool multi = plan.multi;
    req->static_mem_size += info_bytes(with_state_area(ctx_size(multi && !rpt), state_slot_bytes(l, s)));
    if (rpt) {
        // One copy of the step chain per group of steps: configurations,
        // records and a job set each (rounded so the records stay aligned).
        const uint32_t groups = rnn::rpt_group_count(s.S);
        const uint32_t J = plan.step_jobs();
        const uint32_t cfgs = groups * J * KESU_HW_CFG_SIZE + 64;
        req->cfg_mem_size += cfgs;
        req->static_mem_size += cfgs;
        req->static_mem_size +=
            (groups * (J * ((uint32_t)sizeof(kesu_config_virt_addr_info_t) + 4) + (uint32_t)sizeof(kesu_hal_job_set_t) + 8) +
             7u) / 8u * 8u;
        // With coprocessor packets, every run of every node of the groups'
        // chains takes one (the chain built at init is sized by its jobs).
        if (req->alloc_coproc_mem) {
            const uint32_t packets = rnn::rpt_group_packets(s.S, J) * kesu_hw_get_coproc_size();
            req->coproc_mem_size += packets;
            req->static_mem_size += packets;
        }
        plan.raise_scratch(s, req);
    } else if (multi && async_wanted(l)) {
        // A copy of the chain: its configurations, packets, records and job set.
        req->async_handling_required = 1;
        // Rounded to 8 bytes: the op record behind the static memory stays aligned.
        const uint32_t copy = kJobs * (uint32_t)(sizeof(kesu_config_virt_addr_info_t) + 4) +
                              (uint32_t)sizeof(kesu_hal_job_set_t) + 8;
        req->static_mem_size += req->cfg_mem_size + req->coproc_mem_size + (copy + 7u) / 8u * 8u;
        req->cfg_mem_size *= 2;
        req->coproc_mem_size *= 2;
    }
    kesu_hal_ubuf_sb_get_mem(&l->layer, req, rpt ? 1 : 0);  // the last node of a group repeats
    return HAL_SUCCESS;
}

// ---- Init -----------------------------------------------------------------------------------

HAL_RESULT kesu_hal_lstm_init_legacy(kesu_hal_cfg *op, kesu_hal_lstm *l, void *static_mem, kesu_hal_op_req *req) {
    if (req == nullptr || op == nullptr || l == nullptr || static_mem == nullptr) return HAL_FAIL;
    HAL_RESULT r = check_act_q(l->q_accurate, l->q_nonlinear, "LSTM");
    if (r != HAL_SUCCESS) return r;
    Shape s{};
    r = shape_of(l, &s);
    if (r != HAL_SUCCESS) return r;
    InitMem mem;
    Pass p;
    if ((r = init_pass(static_mem, req, &l->layer, &mem, &p)) != HAL_SUCCESS) return r;
    const uint8_t coproc = req->alloc_coproc_mem;
    req->alloc_coproc_mem = 0;
    kesu_hal_cfg ops[kJobs] = {};
    uint16_t nodes[kJobs] = {};
    const SeqPlan plan = seq_plan(l, s);
    const bool multi = plan.multi, rpt = plan.rpt, gemm_opt = plan.gemm_opt;
    kesu_hal_lstm_ctx_t *ctx = nullptr;
    {
        OneStep one(l, s.S);
        r = build_jobs(p, l, s, ops, nodes, gemm_opt);
        if (r == HAL_SUCCESS && !plan.nodes_fit(nodes)) r = HAL_UNSUPPORTED_PARAMETER;
        if (r == HAL_SUCCESS) {
            ctx = static_cast<kesu_hal_lstm_ctx_t *>(
                carve_info(&mem.rec, with_state_area(ctx_size(multi && !rpt), state_slot_bytes(l, s))));
            if (ctx == nullptr) r = HAL_FAIL;
        }
    }
    if (r != HAL_SUCCESS) {
        req->alloc_coproc_mem = coproc;
        kesu_hal_err("ERR LSTM init failed. result = %x\n", (unsigned)r);
        kesu_hal_err("ERR kesu_hal_lstm_init failed with result = %x\n", (unsigned)r);
        return r;
    }
    ctx->num_nodes = (uint16_t)s.H;
    for (uint32_t i = 0; i < kJobs; i++) ctx->num_jobs_list[i].num_hw_jobs = nodes[i];
    ctx->out_zero = l->layer.out_tensor->zero;
    ctx->cell_zero = l->cell->zero;
    ctx->num_input = (uint16_t)s.I;
    ctx->num_seq = (uint16_t)s.S;
    ctx->num_batch = s.B;
    ctx->input_dtype = l->layer.in_tensor->data_type;
    ctx->direction = l->direction;
    ctx->stateless = l->stateless;
    ctx->out_dtype = l->layer.out_tensor->data_type;
    ctx->cell_dtype = l->cell->data_type;

    *op = ops[0];
    if ((r = join_jobs(ops, kJobs)) != HAL_SUCCESS) {
        req->alloc_coproc_mem = coproc;
        kesu_hal_err("ERR kesu_hal_lstm_init failed with result = %x\n", (unsigned)r);
        return r;
    }
    *op = ops[0];
    op->num_layers = 1;
    op->op_list->layer_type = KESU_HAL_LSTM;
    op->op_list->op_info = ctx;
    req->process_scratch_size = op->process_scratch_mem_size;
    if (rpt) {
        plan.raise_scratch(s, req);
        if ((r = kesu_hal_lstm_create_multi_seq_jobset(op, ctx, gemm_opt, &mem.rec, &mem.cfg)) != HAL_SUCCESS) {
            req->alloc_coproc_mem = coproc;
            kesu_hal_err("ERR kesu_hal_lstm_init failed with result = %x\n", (unsigned)r);
            return r;
        }
    } else if (multi) {
        kesu_config_virt_addr_info_t *recs[kJobs];
        chain_records(op->job_set, recs);
        for (uint32_t i = 0; i < kJobs; i++) {
            if (recs[i] == nullptr) return HAL_FAIL;
            set_cache_field(&recs[i]->flags, 6, 1);
            if (i >= 2 && i <= 7) set_fields(recs[i], 0, i == 4 ? 3 : 0, 0);
        }
        const bool async = async_wanted(l);
        if ((r = create_multi_seq_jobset(op, ctx, async, &mem.rec, &mem.cfg)) != HAL_SUCCESS) {
            req->alloc_coproc_mem = coproc;
            return r;
        }
    }
    req->alloc_coproc_mem = coproc;
    if (coproc) return kesu_hal_coproc_init(op, &mem.coproc);
    return HAL_SUCCESS;
}

// ---- Buffer binding -------------------------------------------------------------------------

HAL_RESULT kesu_hal_lstm_buf_update(kesu_hal_lstm *l, const lstm_io_bufs_t *b, kesu_hal_job_set_t *view,
                                    const kesu_hal_lstm_ctx_t *ctx, buf_update_type_t step) {
    if (b == nullptr || view == nullptr || ctx == nullptr) return HAL_FAIL;
    const num_jobs_t *n = ctx->num_jobs_list;
    const uint32_t Ha = (ctx->num_nodes + 7u) / 8u * 8u;
    kesu_hal_job_set_t v = *view;
    HAL_RESULT r = HAL_SUCCESS;
    const uint64_t W = b->out[LSTM_OUT_W], R = b->out[LSTM_OUT_R];
    if (step == INIT_COMPLETE && l != nullptr) {
        OneStep one(l, ctx->num_seq);
        const ProductBind prod[2] = {{l->layer.in_tensor, l->layer.weight_tensor, l->bias_W, l->output_W, 0, 0},
                                     {l->layer.out_tensor, l->weight_R, l->bias_R, l->output_R, 0, 0}};
        r = bind_products(&v, n, step, prod);
    } else {
        const ProductBind prod[2] = {{nullptr, nullptr, nullptr, nullptr, b->in[LSTM_IN], b->out[LSTM_OUT_W]},
                                     {nullptr, nullptr, nullptr, nullptr, b->out[LSTM_OUT], b->out[LSTM_OUT_R]}};
        r = bind_products(&v, n, step, prod);
    }
    if (r != HAL_SUCCESS) return r;
    const uint64_t C = b->in[LSTM_CELL], OUT = b->out[LSTM_OUT];
    const uint64_t rows[7][3] = {
        {W, R, W},
        {W + 12 * Ha, R + 12 * Ha, W + 12 * Ha},
        {C, W + 4 * Ha, R},
        {W + 12 * Ha, W, R + 4 * Ha},
        {R, R + 4 * Ha, C},
        {C, 0, R},
        {R, W + 2 * Ha, OUT},
    };
    uint32_t failed = 0;
    if ((r = bind_elemwise_rows(&v, n, rows, 7, &failed)) != HAL_SUCCESS)
        kesu_hal_err("ERR kesu_hal_lstm_init failed. result = %x\n", (unsigned)r);
    return r;
}

// Binding of the chain and, with the asynchronous loop, of its copy.
static HAL_RESULT bind_all(kesu_hal_lstm *l, const lstm_io_bufs_t *b,
                           kesu_hal_job_set_t *view, kesu_hal_lstm_ctx_t *ctx, buf_update_type_t step) {
    if (ctx->is_using_rpt_ll) {
        // Repeat-list chains: the weights once the layer's tensors are known, then every chain's start plan;
        // a failed re-binding puts the chains back on the buffers they had.
        if (l == nullptr) return rpt_rebind(ctx, view, b);
        const HAL_RESULT r = rpt_bind_weights(ctx, view, l);
        return r == HAL_SUCCESS ? kesu_hal_multi_seq_rpt_ll_lstm_update_buf(ctx, view, b) : r;
    }
    HAL_RESULT r = kesu_hal_lstm_buf_update(l, b, view, ctx, step);
    if (r != HAL_SUCCESS || ctx->num_seq <= 1 || !ctx->is_async_enabled) return r;
    kesu_hal_lstm_ctx_extn_legacy *x = lstm_extn(ctx);
    return mirror_chain(x->p_x_virt[0], x->p_x_virt[1], kJobs);
}

HAL_RESULT kesu_hal_lstm_init_complete(kesu_hal_cfg *op, kesu_hal_lstm *l, kesu_hal_op_req *req) {
    if (op == nullptr || l == nullptr || req == nullptr || op->op_list == nullptr || op->op_list->op_info == nullptr)
        return HAL_FAIL;
    auto *ctx = static_cast<kesu_hal_lstm_ctx_t *>(op->op_list->op_info);
    lstm_io_bufs_t b{};
    struct {
        const void *p;
        uint32_t *dst;
    } bind[] = {{l->layer.in_tensor->data, &b.in[LSTM_IN]},
                {l->layer.weight_tensor->data, &b.in[LSTM_WGT_W]},
                {l->weight_R->data, &b.in[LSTM_WGT_R]},
                {l->cell->data, &b.in[LSTM_CELL]},
                {l->initial_h ? l->initial_h->data : nullptr, &b.in[LSTM_INIT_H]},
                {l->initial_c ? l->initial_c->data : nullptr, &b.in[LSTM_INIT_C]},
                {l->layer.out_tensor->data, &b.out[LSTM_OUT]},
                {l->output_W->data, &b.out[LSTM_OUT_W]},
                {l->output_R->data, &b.out[LSTM_OUT_R]},
                {l->output32 ? l->output32->data : nullptr, &b.out[LSTM_OUT_32]}};
    for (auto &e : bind)
        if (e.p != nullptr && addr32(e.p, e.dst) != HAL_SUCCESS) return HAL_FAIL;
    if (ctx->is_using_multi_seq_gemm_opt) {
        // The input products of every step live in the process scratch.
        const uint32_t need = kesu_hal_lstm_scratch_size_gemm_opt(ctx->num_nodes, ctx->num_seq, ctx->num_batch);
        KESU_HAL_ENSURE(op->process_scratch_mem != nullptr && op->process_scratch_mem_size >= need &&
                            addr32(op->process_scratch_mem, &b.out[LSTM_OUT_SCRATCH_BUF]) == HAL_SUCCESS,
                        HAL_FAIL, "ERR kesu_hal_lstm_init_complete process scratch is NULL or invalid size");
    }
    HAL_RESULT r = bind_all(l, &b, op->job_set, ctx, INIT_COMPLETE);
    KESU_HAL_ENSURE(r == HAL_SUCCESS, r, "ERR kesu_hal_lstm_init_complete failed with result = %x\n", (unsigned)r);
    ctx->lstm_bufs = b;
    if (kesu_hal_lstm_check_state_tensors(l, ctx) != HAL_SUCCESS) return HAL_UNSUPPORTED_PARAMETER;
    if ((r = kesu_hal_rnn_init_states_fit(op->op_list)) != HAL_SUCCESS) return r;
    op->op_list->in_tensor_data = b.in[LSTM_IN];
    op->op_list->out_tensor_data = b.out[LSTM_OUT];
    ctx->pending_reset = 1;
    op->op_list->pending_reset = 1;
    if (ctx->num_seq > 1 && ctx->is_async_enabled) {
        kesu_hal_lstm_ctx_extn_legacy *x = lstm_extn(ctx);
        for (uint32_t c = 0; c < 2; c++) hw_cfg_set_sync_gate_bits(x->p_x_hw_cfg[c], 1, 0);
    }
    return HAL_SUCCESS;
}

// ---- Re-init --------------------------------------------------------------------------------

HAL_RESULT kesu_hal_lstm_reinit(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                                kesu_hal_reinit_type type, void *param) {
    if (entry == nullptr || entry->op_info == nullptr || view == nullptr) return HAL_FAIL;
    auto *ctx = static_cast<kesu_hal_lstm_ctx_t *>(entry->op_info);
    if (type == NPU_HAL_UPDATE_RESET_OP) {
        ctx->pending_reset = 1;
        return HAL_SUCCESS;
    }
    lstm_io_bufs_t b = ctx->lstm_bufs;
    if (type == NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS) {
        auto *u = static_cast<kesu_hal_update_in_out_buffers *>(param);
        if (check_io_buf_counts(u, 6, 5, "kesu_hal_lstm_reinit") != HAL_SUCCESS) return HAL_FAIL;
        bool changed = false;
        if (merge_io_bufs(u, b.in, b.out, &changed) != HAL_SUCCESS) return HAL_FAIL;
        if (!changed) {
            kesu_hal_dbg("kesu_hal_lstm_reinit bufs havent changed");
            return HAL_SUCCESS;
        }
    }
    const HAL_RESULT r = bind_all(nullptr, &b, view, ctx, REINIT);
    KESU_HAL_ENSURE(r == HAL_SUCCESS, r, "ERR kesu_hal_lstm_reinit failed with result = %x\n", (unsigned)r);
    ctx->lstm_bufs = b;
    entry->in_tensor_data = b.in[LSTM_IN];
    entry->out_tensor_data = b.out[LSTM_OUT];
    return HAL_SUCCESS;
}

uint8_t kesu_hal_lstm_bias_mem_type(const void *layer) {
    return static_cast<const kesu_hal_lstm *>(layer)->bias_w_mem_type;
}

}  // namespace hal_legacy
