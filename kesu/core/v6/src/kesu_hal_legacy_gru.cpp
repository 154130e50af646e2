// GRU configurator of the online-configured HAL: the ten jobs of one step
// (x·W and h·R by the GEMM configurator, the gates, the candidate and the
// state update by the element-wise configurator), requirements, init, buffer
// binding at init completion and re-init. Several sequence steps always run
// as a host loop over the one step chain (kesu_hal_legacy_rnn_rt.cpp).
#include <cstring>

#include "kesu_hal_legacy_rnn_internal.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy {
namespace {

using namespace rnn;

// Builds one GRU step as a chain of ten accelerator jobs and points that chain at its buffers. The
// requirement pass and the init pass both run build_jobs, first without op slots and then with
// them, so both judge the same description. Init records each job's node count in a context, and
// the binding code uses those counts to put addresses on the nodes. The jobs overwrite g_x, g_h
// and the 32-bit state in place, so job order and byte offsets must agree between building and
// binding. Init comes before init completion, whose stored addresses re-init starts from.
constexpr uint32_t kJobs = 10;
constexpr uint32_t kTcmBytes = 49152;

struct Shape {
    uint32_t H, S, B, I;
};

// Counts dimensions from the innermost, k = 0 being the last. A dimension the tensor does not have
// reads as 1, so a two-dimensional x or Y passes as a single step.
uint32_t dim_from_end(const kesu_hal_tensor_t *t, uint32_t k) { return t->ndim > k ? t->dims[t->ndim - 1 - k] : 1; }

HAL_RESULT shape_of(const kesu_hal_gru *g, Shape *s) {
    const kesu_hal_tensor_t *in = g->layer.in_tensor, *out = g->layer.out_tensor;
    KESU_HAL_ENSURE(in != nullptr && out != nullptr && g->layer.weight_tensor != nullptr && g->weight_R != nullptr &&
                        g->g_x != nullptr && g->g_h != nullptr && g->Ht != nullptr,
                    HAL_FAIL, "ERR GRU description misses a tensor");
    s->H = dim_from_end(out, 0);
    s->B = dim_from_end(in, 1);
    s->S = dim_from_end(out, 3);
    s->I = dim_from_end(in, 0);
    // The 16-bit limits matter because init stores H, B and S in 16-bit context fields. They also
    // keep the 64-bit product in the next check from overflowing.
    KESU_HAL_ENSURE(
        s->H != 0 && s->S != 0 && s->B != 0 && s->S <= UINT16_MAX && s->B <= UINT16_MAX && s->H <= UINT16_MAX,
        HAL_UNSUPPORTED_PARAMETER, "ERR GRU with %u steps, batch %u and hidden %u is not supported", s->S, s->B, s->H);
    // The step chains write S steps of x's batch of H values into Y, no
    // more: a Y whose dims hold other elements (another batch, a direction
    // more) would keep elements no node writes, or take rows past its end.
    KESU_HAL_ENSURE(out->num_elems == (uint64_t)s->S * s->B * s->H, HAL_UNSUPPORTED_PARAMETER,
                    "ERR GRU Y of %u elements is not %u steps of batch %u, %u nodes", (unsigned)out->num_elems, s->S,
                    s->B, s->H);
    return HAL_SUCCESS;
}

// The input, output and state seen as one step; the originals come back on destruction.
struct OneStep {
    // Holds raw pointers into the caller's description, so the description must outlive this
    // object. The copies in saved are filled only for more than one step, and on tells the
    // destructor whether there is anything to put back.
    kesu_hal_gru *g;
    kesu_hal_tensor_t *t[3];
    kesu_hal_tensor_t saved[3];
    bool on = false;
    OneStep(kesu_hal_gru *gru, uint32_t S) : g(gru), t{gru->layer.in_tensor, gru->layer.out_tensor, gru->Ht} {
        if (S <= 1) return;
        // The copies must be taken before kesu_hal_gru_set_seq_num changes dims, element counts
        // and byte counts.
        for (uint32_t i = 0; i < 3; i++)
            if (t[i] != nullptr) saved[i] = *t[i];
        on = true;
        kesu_hal_gru_set_seq_num(g, S);
    }
    ~OneStep() {
        if (!on) return;
        // Restores each whole descriptor instead of multiplying the counts back, so it is exact
        // even where a division by S dropped a remainder, and it is right for a state that was
        // never shrunk.
        for (uint32_t i = 0; i < 3; i++)
            if (t[i] != nullptr) *t[i] = saved[i];
    }
};

// Acts only on a tensor whose cache hints the caller has set; without them the flags stay as they
// are. It changes the caller's own g_x and g_h descriptors, which OneStep does not restore.
void product_cache_hint(kesu_hal_tensor_t *t) {
    if (t->cache_op_hints_set) {
        t->cache_op_flush = 1;
        t->cache_op_invalidate = 1;
    }
}

// Jobs 1 to 3, then the alignment check, then jobs 4 to 10.
HAL_RESULT build_jobs(const Pass &p, kesu_hal_gru *g, const Shape &s, kesu_hal_cfg *ops, uint16_t *nodes) {
    // With no op array each builder gets a null slot, which is how the requirement pass uses the
    // same code as init.
    auto op = [&](uint32_t i) { return ops ? &ops[i] : nullptr; };
    product_cache_hint(g->g_x);
    product_cache_hint(g->g_h);
    HAL_RESULT r = build_gemm(p, op(0), g->layer.in_tensor, g->layer.weight_tensor, g->bias_W, g->g_x,
                              g->requant_scale_w, g->requant_shift_w, 0, &nodes[0]);
    // Job 2 reads the previous h from the output tensor itself. Job 10 later writes the new h to
    // that same tensor, so the recurrent product has to come before it in the chain.
    if (r == HAL_SUCCESS)
        r = build_gemm(p, op(1), g->layer.out_tensor, g->weight_R, g->bias_R, g->g_h, g->requant_scale_r,
                       g->requant_shift_r, 1, &nodes[1]);
    if (r != HAL_SUCCESS) return r;
    const uint32_t H = s.H, B = s.B;
    // The distance between batch rows inside g_x and g_h: three blocks of H 32-bit values, with H
    // rounded up to a multiple of 8. For H = 16 it is 2 * 96 = 192 bytes, which equals 3 * 16 * 4.
    // A single batch needs no stride.
    const uint32_t st = B > 1 ? (H + 7u) / 8u * 96u : 0;
    // The mask names the operands that lie in g_x or g_h and so use that stride: bit 0 the first
    // input, bit 1 the second, bit 2 the output. Operands in the state tensor stay unmarked, as
    // their rows are packed. Job 6, for example, passes 2 because only z16 comes from g_x.
    auto strided = [&](uint8_t bits) { return (uint8_t)(B > 1 ? bits : 0); };
    const uint8_t i32 = NPU_HAL_DATATYPE_INT32, i16 = NPU_HAL_DATATYPE_INT16;
    void *X = g->g_x->data, *Hh = g->g_h->data;
    kesu_hal_tensor_t gx2, gh2, zr16, hn, r16, n, z16, ht, outv, zero;
    if (view2d(&gx2, g->g_x, i32, B, 2 * H, X) != HAL_SUCCESS || view2d(&gh2, g->g_h, i32, B, 2 * H, Hh) != HAL_SUCCESS ||
        view2d(&zr16, g->g_x, i16, B, 2 * H, X) != HAL_SUCCESS)
        return HAL_FAIL;
    // Both gates are computed at once over 2 * H columns. The 16-bit result replaces the start of
    // g_x and takes 4 * H bytes per row, so the candidate's 32-bit input at byte 8 * H survives
    // for job 5.
    const EwJob job3{KESU_HAL_ADD_SUPER, &gx2, &gh2, &zr16, HAL_ACT_SIGMOID, g->q_accurate, g->q_nonlinear, 0, nullptr,
                     st, strided(7)};
    if ((r = build_ew(p, op(2), job3, &nodes[2])) != HAL_SUCCESS) return r;
    // From job 4 on, the second gate is addressed on its own at byte 2 * H, which must be a
    // multiple of 16. H = 24 gives 48 and passes; H = 20 gives 40 and is refused.
    KESU_HAL_ENSURE(!kesu_hal_gru_is_sw_job_req(H), HAL_FAIL,
                    "ERR Alignment of internal buffers is not supported in HAL");
    // These views split the shared buffers by byte offset. The candidate parts start after two
    // blocks of 32-bit values (8 * H), while the second gate starts after one block of 16-bit
    // values (2 * H). The same offsets appear again in kesu_hal_gru_buf_update and must change
    // together with these.
    if (view2d(&hn, g->g_h, i32, B, H, at(Hh, 8ull * H)) != HAL_SUCCESS ||
        view2d(&r16, g->g_x, i16, B, H, at(X, 2ull * H)) != HAL_SUCCESS ||
        view2d(&n, g->g_x, i32, B, H, at(X, 8ull * H)) != HAL_SUCCESS ||
        view2d(&z16, g->g_x, i16, B, H, X) != HAL_SUCCESS || view2d(&ht, g->Ht, i32, B, H, g->Ht->data) != HAL_SUCCESS ||
        view2d(&outv, g->layer.out_tensor, g->layer.out_tensor->data_type, B, H, g->layer.out_tensor->data) != HAL_SUCCESS)
        return HAL_FAIL;
    scalar_zero(&zero);
    // A second descriptor of the same state memory, so that the flush and invalidate flags apply
    // only to job 9, which writes the step's final state, and not to the intermediate updates in
    // jobs 6 and 7.
    kesu_hal_tensor_t ht9 = ht;
    ht9.cache_op_flush = 1;
    ht9.cache_op_invalidate = 1;
    hal_quant_param_t q10{};
    // A 32-bit output keeps the state's scale and only shifts by the difference of the two
    // step_size_q values: 15 in the state and 12 in the output give 3, with a zero point of 0.
    // Other output types take the requantization values of the description and the output's zero
    // point, and must be quantizable.
    if (g->layer.out_tensor->data_type == NPU_HAL_DATATYPE_INT32) {
        q10 = hal_quant_param_t{(int16_t)g->Ht->step_size, (int8_t)(g->Ht->step_size_q - g->layer.out_tensor->step_size_q), 0};
    } else {
        KESU_HAL_ENSURE(kesu_hal_is_tensor_quantizable(g->layer.out_tensor), HAL_FAIL,
                        "ERR unsupported output quantization");
        q10 = hal_quant_param_t{(int16_t)g->requant_scale, (int8_t)g->requant_shift, g->layer.out_tensor->zero};
    }
    // The order is fixed by the in-place updates. Job 7 needs the candidate before job 8 scales it
    // by the gate, and job 9 needs both the scaled candidate and the state left by job 7. Job 10
    // adds a scalar zero, purely to convert the finished state into the output's type.
    const EwJob jobs[7] = {
        {KESU_HAL_MUL_SUPER, &hn, &r16, &hn, 0, 0, 0, 15, nullptr, st, strided(7)},
        {KESU_HAL_ADD_SUPER, &n, &hn, &n, HAL_ACT_TANH, g->q_accurate, g->q_accurate, 0, nullptr, st, strided(7)},
        {KESU_HAL_MUL_SUPER, &ht, &z16, &ht, 0, 0, 0, 15, nullptr, st, strided(2)},
        {KESU_HAL_ADD_SUPER, &ht, &n, &ht, 0, 0, 0, 0, nullptr, st, strided(2)},
        {KESU_HAL_MUL_SUPER, &n, &z16, &n, 0, 0, 0, 15, nullptr, st, strided(7)},
        {KESU_HAL_SUB_SUPER, &n, &ht, &ht9, 0, 0, 0, 0, nullptr, st, strided(1)},
        {KESU_HAL_ADD_SUPER, &ht, &zero, &outv, 0, 0, 0, 0, &q10, 0, 0},
    };
    for (uint32_t i = 0; i < 7; i++)
        if ((r = build_ew(p, op(i + 3), jobs[i], &nodes[i + 3])) != HAL_SUCCESS) return r;
    return HAL_SUCCESS;
}

// The extension for the host step loop is counted only when extn is set. Requirements and init
// must pass the same value, or the reserved and the carved sizes differ.
uint32_t ctx_size(bool extn) { return info_size<kesu_hal_gru_ctx_t, kesu_hal_gru_ctx_extn_legacy>(extn); }
// Bytes of the state slot a stateful op carries (0 for a stateless one).
uint32_t state_slot_bytes(const kesu_hal_gru *g, const Shape &s) {
    // For H = 16, B = 2 and a 2-byte output type the slot takes 64 bytes. It holds one step's
    // state whatever the sequence length.
    return g->stateless ? 0u : s.H * s.B * get_data_type_size_legacy(g->layer.out_tensor->data_type);
}

}  // namespace

// True when a row of H 16-bit values is not a whole number of 16-byte units, that is, when H is
// not a multiple of 8.
bool kesu_hal_gru_is_sw_job_req(uint32_t num_nodes) { return (2u * num_nodes) % 16u != 0; }
bool kesu_hal_gru_is_async_proc_enabled(void) { return false; }

// The 32-bit state holds a slot per step ([S, directions, B, H]), or one slot
// that every step updates in place (the host operator's own state tensor).
static bool ht_per_step(const kesu_hal_tensor_t *ht, uint32_t S) {
    // A leading dimension equal to S marks a state with one slot per step. With S = 1 the two
    // layouts look alike, and the answer is false.
    return ht != nullptr && ht->ndim > 3 && ht->dims[ht->ndim - 4] == S && S > 1;
}

// Shrinks the description to one step by setting the sequence dimension to 1 and dividing the
// counts by S. Tensors too short to have that dimension are left alone, and so is a state with a
// single slot, since it already describes one step.
void kesu_hal_gru_set_seq_num(kesu_hal_gru *g, uint32_t S) {
    if (g == nullptr || S <= 1) return;
    struct {
        kesu_hal_tensor_t *t;
        uint32_t from_end;
    } seq[3] = {{g->layer.in_tensor, 2}, {g->layer.out_tensor, 3}, {ht_per_step(g->Ht, S) ? g->Ht : nullptr, 3}};
    // The state's layout was tested while this table was filled, before any dims changed; testing
    // it after the shrink would find 1 instead of S.
    for (auto &e : seq) {
        if (e.t == nullptr || e.t->ndim <= e.from_end) continue;
        e.t->dims[e.t->ndim - 1 - e.from_end] = 1;
        e.t->num_elems /= S;
        e.t->data_size /= S;
    }
}

void kesu_hal_gru_reset_seq_num(kesu_hal_gru *g, uint32_t S) {
    if (g == nullptr || S <= 1) return;
    struct {
        kesu_hal_tensor_t *t;
        uint32_t from_end;
    } seq[3] = {{g->layer.in_tensor, 2}, {g->layer.out_tensor, 3}, {g->Ht, 3}};
    for (auto &e : seq) {
        if (e.t == nullptr || e.t->ndim <= e.from_end) continue;
        // The dimension is assigned but the counts are multiplied, so for the input and output one
        // call here pairs with exactly one earlier shrink.
        e.t->dims[e.t->ndim - 1 - e.from_end] = S;
        e.t->num_elems *= S;
        e.t->data_size *= S;
    }
}

// ---- Requirements -----------------------------------------------------------------------

HAL_RESULT kesu_hal_gru_get_req(kesu_hal_gru *g, kesu_hal_op_req *req) {
    if (g == nullptr || req == nullptr) return HAL_FAIL;
    HAL_RESULT r = check_act_q(g->q_accurate, g->q_nonlinear, "GRU");
    if (r != HAL_SUCCESS) return r;
    Shape s{};
    r = shape_of(g, &s);
    if (r != HAL_SUCCESS) return r;
    if (s.S > 1) {
        const uint32_t out_size = s.H;
        KESU_HAL_ENSURE(s.I % 16 == 0 && out_size % 16 == 0 && 4ull * s.I <= kTcmBytes && out_size <= kTcmBytes,
                        HAL_FAIL, "ERR GRU multi-sequence with input size = %u output size = %u is not supported\n",
                        s.I, out_size);
        r = check_step_alignment(s.I, out_size, s.B, g->layer.in_tensor->data_type, g->layer.out_tensor->data_type,
                                 "GRU");
        if (r != HAL_SUCCESS) return r;
    }
    Pass p;
    p.req = req;
    p.layer = &g->layer;
    if ((r = kesu_hal_get_core_type(g->layer.flags.core_affinity_type, g->layer.flags.core_selection, &p.core_type)) !=
        HAL_SUCCESS)
        return r;
    uint16_t nodes[kJobs] = {};
    {
        // The one-step view lasts only for this block, so the caller's tensors have their full
        // sequence shape again before the results are judged.
        OneStep one(g, s.S);
        r = build_jobs(p, g, s, nullptr, nodes);
    }
    // A sequence needs each job to be a single node. Init repeats the test, and its marking of the
    // first ten records relies on it.
    if (r == HAL_SUCCESS && s.S > 1 && !rnn::one_node_per_job(nodes, kJobs, "GRU")) r = HAL_UNSUPPORTED_PARAMETER;
    if (r != HAL_SUCCESS) kesu_hal_err("ERR GRU get req failed. result = %x\n", (unsigned)r);
    else req->static_mem_size += info_bytes(with_state_area(ctx_size(s.S > 1), state_slot_bytes(g, s)));
    // Runs after a failed build as well as after a good one; only the earlier returns skip it.
    kesu_hal_ubuf_sb_get_mem(&g->layer, req, 0);
    return r;
}

// ---- Init -----------------------------------------------------------------------------------

HAL_RESULT kesu_hal_gru_init_legacy(kesu_hal_cfg *op, kesu_hal_gru *g, void *static_mem, kesu_hal_op_req *req) {
    if (req == nullptr || op == nullptr || g == nullptr || static_mem == nullptr) return HAL_FAIL;
    KESU_HAL_ENSURE(req->cfg_mem_size != 0, HAL_FAIL, "ERR state processing GEMM failed. result = %x\n", 1u);
    HAL_RESULT r = check_act_q(g->q_accurate, g->q_nonlinear, "GRU");
    if (r != HAL_SUCCESS) return r;
    Shape s{};
    r = shape_of(g, &s);
    if (r != HAL_SUCCESS) return r;
    InitMem mem;
    Pass p;
    if ((r = init_pass(static_mem, req, &g->layer, &mem, &p)) != HAL_SUCCESS) return r;
    // The coprocessor flag is cleared while the jobs are built and put back on both ways out
    // below. The coprocessor is set up once at the end, for the joined chain instead of for each
    // job.
    const uint8_t coproc = req->alloc_coproc_mem;
    req->alloc_coproc_mem = 0;
    kesu_hal_cfg ops[kJobs] = {};
    uint16_t nodes[kJobs] = {};
    const bool multi = s.S > 1;
    kesu_hal_gru_ctx_t *ctx = nullptr;
    {
        OneStep one(g, s.S);
        r = build_jobs(p, g, s, ops, nodes);
        if (r == HAL_SUCCESS && multi && !rnn::one_node_per_job(nodes, kJobs, "GRU")) r = HAL_UNSUPPORTED_PARAMETER;
        if (r == HAL_SUCCESS) {
            // The size must be the one kesu_hal_gru_get_req added to static_mem_size, built from
            // the same three helpers. A null result means the block could not be carved and ends
            // the init.
            ctx = static_cast<kesu_hal_gru_ctx_t *>(
                carve_info(&mem.rec, with_state_area(ctx_size(multi), state_slot_bytes(g, s))));
            if (ctx == nullptr) r = HAL_FAIL;
        }
    }
    if (r == HAL_SUCCESS) {
        ctx->num_nodes = (uint16_t)s.H;
        ctx->num_batch = (uint16_t)s.B;
        ctx->out_zero = g->layer.out_tensor->zero;
        // These are the values for the initial state, not the requant_scale and requant_shift that
        // job 10 already has built in.
        ctx->requant_scale = g->requant_scale_init_h;
        ctx->requant_shift = g->requant_shift_init_h;
        ctx->num_seq = (uint16_t)s.S;
        ctx->out_dtype = g->layer.out_tensor->data_type;
        ctx->direction = g->direction;
        ctx->stateless = g->stateless;
        // Binding later walks the chain with these node counts, so they must be those of this very
        // build.
        for (uint32_t i = 0; i < kJobs; i++) ctx->num_jobs_list[i].num_hw_jobs = nodes[i];
        *op = ops[0];
        // Joining makes the first config stand for all ten jobs, which is why it is copied to the
        // caller again after the error check.
        r = join_jobs(ops, kJobs);
    }
    if (r != HAL_SUCCESS) {
        req->alloc_coproc_mem = coproc;
        kesu_hal_err("ERR GRU init failed. result = %x\n", (unsigned)r);
        kesu_hal_err("ERR kesu_hal_gru_init failed with result = %x\n", (unsigned)r);
        return r;
    }
    *op = ops[0];
    // The ten jobs appear to callers as a single op of type GRU, whose op_info is the context just
    // filled.
    op->num_layers = 1;
    op->op_list->layer_type = KESU_HAL_GRU;
    op->op_list->op_info = ctx;
    req->process_scratch_size = op->process_scratch_mem_size;
    if (multi) {
        kesu_config_virt_addr_info_t *rec = op->job_set->virt_addrs;
        // One node per job was enforced above for sequences, so the first ten records are exactly
        // the ten jobs.
        for (uint32_t i = 0; i < kJobs && rec != nullptr; i++, rec = rec->next_virt_addr_info_ptr)
            set_cache_field(&rec->flags, 6, 1);
        // One step's bytes of input, output and 32-bit state, from the description.
        kesu_hal_gru_ctx_extn_legacy *x = gru_extn(ctx);
        std::memset(x, 0, sizeof(*x));
        x->x_stride = packed_bytes((uint64_t)s.I * s.B, g->layer.in_tensor->data_type);
        x->h_stride = packed_bytes((uint64_t)s.B * s.H, ctx->out_dtype);
        // Must follow the end of the one-step block, because ht_per_step compares the original
        // sequence dimension with S. With H = 16 and B = 2 each step moves the state by 128 bytes;
        // a single slot gets 0, so all steps update the same memory.
        x->h32_stride = ht_per_step(g->Ht, s.S) ? 4u * s.H * s.B : 0;
        ctx->is_async_enabled = 0;
    }
    req->alloc_coproc_mem = coproc;
    return coproc ? kesu_hal_coproc_init(op, &mem.coproc) : HAL_SUCCESS;
}

// ---- Buffer binding -------------------------------------------------------------------------

HAL_RESULT kesu_hal_gru_buf_update(kesu_hal_gru *g, const gru_io_bufs_t *b, kesu_hal_job_set_t *view,
                                   const num_jobs_t *n, uint32_t H, buf_update_type_t step) {
    if (b == nullptr || view == nullptr || n == nullptr) return HAL_FAIL;
    // The binders work on this copy, so the caller's view keeps its position.
    kesu_hal_job_set_t v = *view;
    HAL_RESULT r = HAL_SUCCESS;
    const uint64_t GX = b->out[GRU_GX], GH = b->out[GRU_GH], HT = b->out[GRU_HT];
    // At init completion the products are bound from the tensors, seen as one step again as they
    // were when the jobs were built. Otherwise there is no description, and only the input, output
    // and product addresses are handed on; weights and biases are passed as null.
    if (step == INIT_COMPLETE && g != nullptr) {
        const uint32_t S = g->layer.out_tensor->ndim > 3 ? g->layer.out_tensor->dims[g->layer.out_tensor->ndim - 4] : 1;
        OneStep one(g, S);
        const ProductBind prod[2] = {{g->layer.in_tensor, g->layer.weight_tensor, g->bias_W, g->g_x, 0, 0},
                                     {g->layer.out_tensor, g->weight_R, g->bias_R, g->g_h, 0, 0}};
        r = bind_products(&v, n, step, prod);
    } else {
        const ProductBind prod[2] = {{nullptr, nullptr, nullptr, nullptr, b->in[GRU_IN], b->out[GRU_GX]},
                                     {nullptr, nullptr, nullptr, nullptr, b->out[GRU_OUT], b->out[GRU_GH]}};
        r = bind_products(&v, n, step, prod);
    }
    if (r != HAL_SUCCESS) return r;
    // One row for each of jobs 3 to 10, in chain order: first input, second input, output. For H =
    // 16 the second gate lies at GX + 32 and the candidate at GX + 128. The 0 in the last row
    // belongs to the scalar zero, which has no tensor behind it.
    const uint64_t rows[8][3] = {
        {GX, GH, GX},
        {GH + 8 * H, GX + 2 * H, GH + 8 * H},
        {GX + 8 * H, GH + 8 * H, GX + 8 * H},
        {HT, GX, HT},
        {HT, GX + 8 * H, HT},
        {GX + 8 * H, GX, GX + 8 * H},
        {GX + 8 * H, HT, HT},
        {HT, 0, b->out[GRU_OUT]},
    };
    uint32_t failed = 0;
    if ((r = bind_elemwise_rows(&v, n, rows, 8, &failed)) != HAL_SUCCESS) {
        if (failed == 0) kesu_hal_err("ERR job 3 sigmoid failed. result = %x\n", (unsigned)r);
        else kesu_hal_err("ERR kesu_hal_gru_init_complete failed. result = %x\n", (unsigned)r);
    }
    return r;
}

HAL_RESULT kesu_hal_gru_init_complete(kesu_hal_cfg *op, kesu_hal_gru *g, kesu_hal_op_req *req) {
    if (op == nullptr || g == nullptr || req == nullptr || op->op_list == nullptr || op->op_list->op_info == nullptr)
        return HAL_FAIL;
    auto *ctx = static_cast<kesu_hal_gru_ctx_t *>(op->op_list->op_info);
    gru_io_bufs_t b{};
    struct {
        const void *p;
        uint32_t *dst;
    } bind[] = {{g->layer.in_tensor->data, &b.in[GRU_IN]},
                {g->layer.weight_tensor->data, &b.in[GRU_WGT_W]},
                {g->weight_R->data, &b.in[GRU_WGT_R]},
                {g->initial_h ? g->initial_h->data : nullptr, &b.in[GRU_INIT_H]},
                {g->layer.out_tensor->data, &b.out[GRU_OUT]},
                {g->g_x->data, &b.out[GRU_GX]},
                {g->g_h->data, &b.out[GRU_GH]},
                {g->Ht->data, &b.out[GRU_HT]}};
    // Each address must fit in 32 bits. A null pointer is skipped and leaves its slot 0, as for a
    // GRU without an initial state.
    for (auto &e : bind)
        if (e.p != nullptr && addr32(e.p, e.dst) != HAL_SUCCESS) return HAL_FAIL;
    HAL_RESULT r = kesu_hal_gru_buf_update(g, &b, op->job_set, ctx->num_jobs_list, ctx->num_nodes, INIT_COMPLETE);
    KESU_HAL_ENSURE(r == HAL_SUCCESS, r, "ERR kesu_hal_gru_init_complete failed with result = %x\n", (unsigned)r);
    // Stored only after binding succeeded, and before the state check, which receives this
    // context.
    ctx->gru_io_bufs = b;
    if (kesu_hal_gru_check_state_tensors(g, ctx) != HAL_SUCCESS) return HAL_UNSUPPORTED_PARAMETER;
    if ((r = kesu_hal_rnn_init_states_fit(op->op_list)) != HAL_SUCCESS) return r;
    op->op_list->in_tensor_data = b.in[GRU_IN];
    op->op_list->out_tensor_data = b.out[GRU_OUT];
    // Marks a reset as pending in both the context and the op entry. The entry's flag is the one
    // linking merges into the head of a chain.
    ctx->pending_reset = 1;
    op->op_list->pending_reset = 1;
    return HAL_SUCCESS;
}

// ---- Re-init --------------------------------------------------------------------------------

HAL_RESULT kesu_hal_gru_reinit(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                               kesu_hal_reinit_type type, void *param) {
    if (entry == nullptr || entry->op_info == nullptr || view == nullptr) return HAL_FAIL;
    auto *ctx = static_cast<kesu_hal_gru_ctx_t *>(entry->op_info);
    // A reset touches no node; it only leaves the request in the context.
    if (type == NPU_HAL_UPDATE_RESET_OP) {
        ctx->pending_reset = 1;
        return HAL_SUCCESS;
    }
    // Works on a copy, so a failed merge or binding leaves the context with its previous
    // addresses.
    gru_io_bufs_t b = ctx->gru_io_bufs;
    if (type == NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS) {
        auto *u = static_cast<kesu_hal_update_in_out_buffers *>(param);
        if (u == nullptr) return HAL_FAIL;
        if (check_io_buf_counts(u, 4, 4, "kesu_hal_gru_reinit") != HAL_SUCCESS) return HAL_FAIL;
        bool changed = false;
        if (merge_io_bufs(u, b.in, b.out, &changed) != HAL_SUCCESS) return HAL_FAIL;
        // Equal addresses skip the walk over the nodes. Re-init types other than these two skip
        // the merge and bind the stored addresses again.
        if (!changed) {
            kesu_hal_dbg("kesu_hal_gru_reinit bufs havent changed");
            return HAL_SUCCESS;
        }
    }
    const HAL_RESULT r = kesu_hal_gru_buf_update(nullptr, &b, view, ctx->num_jobs_list, ctx->num_nodes, REINIT);
    KESU_HAL_ENSURE(r == HAL_SUCCESS, r, "ERR kesu_hal_gru_reinit failed with result = %x\n", (unsigned)r);
    ctx->gru_io_bufs = b;
    entry->in_tensor_data = b.in[GRU_IN];
    entry->out_tensor_data = b.out[GRU_OUT];
    return HAL_SUCCESS;
}

// The cast is unchecked: the pointer must be to a GRU description.
uint8_t kesu_hal_gru_bias_mem_type(const void *layer) { return static_cast<const kesu_hal_gru *>(layer)->bias_w_mem_type; }

}  // namespace hal_legacy
