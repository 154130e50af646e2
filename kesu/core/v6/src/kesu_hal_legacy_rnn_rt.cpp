// Run-time updates of the LSTM and GRU ops of the online-configured HAL:
// input and output re-binding, the process scratch, the state reset, the host
// loops over the sequence steps of a multi-sequence op, the linking
// predicates, and the dispatch-table entries of the two types.
//
// Step order: a forward op runs steps 0..S-1 and its first step reads the
// state slot S-1; a reverse op runs S-1..0 and its first step reads slot 0.
// The state reset writes the initial state into that slot.
#include <cstring>

#include "kesu_hal_legacy_rnn_internal.h"
#include "kesu_hw_cfg_intf.h"

namespace hal_legacy {
namespace {

using namespace rnn;

// Rounding right shift (left for q <= 0), saturated to 32 bits.
int32_t sat32(int64_t v) { return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : (int32_t)v); }
// Adds half of the divisor before an arithmetic shift, so ties go towards plus infinity: with q =
// 1, 5 gives (5 + 1) >> 1 = 3 and -5 gives (-5 + 1) >> 1 = -2. The result is still 64 bits wide;
// narrowing it is left to the caller, which passes it through sat32.
int64_t round_shift(int64_t v, int32_t q) {
    if (q <= 0) return v * ((int64_t)1 << (-q > 31 ? 31 : -q));
    return (v + ((int64_t)1 << (q - 1))) >> q;
}
// Each element becomes (in - offset_in) * scale, shifted by q with rounding. With in = 9,
// offset_in = 2, scale = 3 and q = 2 that is 7 * 3 = 21, then (21 + 2) >> 2 = 5. An element equal
// to offset_in always gives 0.
template <typename T>
void requant_to_s32(int32_t *out, const T *in, int32_t offset_in, int32_t scale, int32_t q, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        // The difference is taken in 64 bits and then saturated, so a large offset of the opposite
        // sign clips instead of wrapping.
        const int32_t v = sat32((int64_t)in[i] - offset_in);
        out[i] = sat32(round_shift((int64_t)v * scale, q));
    }
}

// An address or size of 0 counts as success with nothing done, so callers can pass optional
// buffers without testing for them first.
HAL_RESULT cache(uint32_t addr, uint64_t size, uint32_t flags) {
    if (addr == 0 || size == 0) return HAL_SUCCESS;
    return kesu_hal_perform_cache_op_buf_legacy(host_ptr(addr), (uint32_t)size, flags);
}

// The state slot's offset in steps: S-1 forward, 0 reverse.
uint32_t state_step(uint32_t num_seq, uint32_t direction) { return direction == DIR_FORWARD ? num_seq - 1 : 0; }

// Step k of step index i (0 first) in the op's direction.
uint32_t step_of(uint32_t i, uint32_t S, uint32_t direction) { return direction == DIR_FORWARD ? i : S - 1 - i; }

// The state reset copies `need` bytes into or out of tensor `t` (none: nothing
// to check); the tensor must hold them.
HAL_RESULT state_tensor_holds(const char *type, const kesu_hal_tensor_t *t, uint64_t need, const char *what) {
    // The tensor is measured by its whole size in bytes, so `need` has to count from the start of
    // the tensor. For a state slot further in, that includes the steps in front of it.
    KESU_HAL_ENSURE(t == nullptr || need <= kesu_hal_tensor_bytes(t), HAL_UNSUPPORTED_PARAMETER,
                    "ERR %s: the state reset copies %llu bytes of its %s, which holds %llu\n", type,
                    (unsigned long long)need, what, (unsigned long long)(t ? kesu_hal_tensor_bytes(t) : 0));
    return HAL_SUCCESS;
}

// A working buffer the nodes read and write at every step lies whole inside
// the 4 GB the cores address; one past it is named here, not left to fail
// when the chain is translated.
HAL_RESULT working_buffer_in_core_space(const char *type, const kesu_hal_tensor_t *t, const char *what) {
    // A missing tensor, or one without data yet, passes. The whole range counts, not just its
    // start: a buffer that begins below 4 GB and ends above it is refused.
    KESU_HAL_ENSURE(t == nullptr || t->data == nullptr ||
                        fits_core_space(reinterpret_cast<uintptr_t>(t->data), kesu_hal_tensor_bytes(t)),
                    HAL_MEMORY_BOUND_ERROR,
                    "ERR %s: its %s of %llu bytes at %p reaches past the 4 GB the cores address\n", type, what,
                    (unsigned long long)kesu_hal_tensor_bytes(t), t->data);
    return HAL_SUCCESS;
}

}  // namespace

// ---- Whole-sequence buffers --------------------------------------------------------------

HAL_RESULT kesu_hal_rnn_init_states_fit(const kesu_hal_client_op_list_legacy *e) {
    if (e == nullptr) return HAL_FAIL;
    // The type is tested before the op information, so an entry of another type passes even when
    // it has no op information. For an LSTM or GRU without it there is nothing to check against,
    // and that is a failure.
    if (e->layer_type != KESU_HAL_LSTM && e->layer_type != KESU_HAL_GRU) return HAL_SUCCESS;
    if (e->op_info == nullptr) return HAL_FAIL;
    // The state reset reads one step's h (and an LSTM's c) from each.
    struct State {
        // Held in 64 bits so that the end of the range can exceed 4 GB without wrapping. The array
        // starts zeroed and a GRU fills only the first entry; the second then has address 0 and is
        // passed over below.
        uint64_t addr, bytes;
        const char *name;
    } states[2] = {};
    if (e->layer_type == KESU_HAL_LSTM) {
        const kesu_hal_lstm_ctx_t *c = lstm_ctx(e);
        // The cast comes before the product, so nodes times batch is formed in 64 bits. The LSTM's
        // h and c share this element count but not their element size: h follows the output type
        // and c the cell type.
        const uint64_t n = (uint64_t)c->num_nodes * c->num_batch;
        states[0] = {c->lstm_bufs.in[LSTM_INIT_H], n * get_data_type_size_legacy(c->out_dtype), "initial h"};
        states[1] = {c->lstm_bufs.in[LSTM_INIT_C], n * get_data_type_size_legacy(c->cell_dtype), "initial c"};
    } else {
        const kesu_hal_gru_ctx_t *c = gru_ctx(e);
        const uint64_t n = (uint64_t)c->num_nodes * c->num_batch;
        states[0] = {c->gru_io_bufs.in[GRU_INIT_H], n * get_data_type_size_legacy(c->out_dtype), "initial h"};
    }
    // Address 0 means that no initial state was given. The reset then fills the state with its
    // zero value and reads no buffer, so there is no range to check.
    for (const State &st : states)
        KESU_HAL_ENSURE(st.addr == 0 || fits_core_space(st.addr, st.bytes), HAL_MEMORY_BOUND_ERROR,
                        "ERR the recurrent layer's %s of %llu bytes at 0x%llx reaches past the 4 GB the cores "
                        "address; buffers not bound",
                        st.name, (unsigned long long)st.bytes, (unsigned long long)st.addr);
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_rnn_seq_bufs_fit(const kesu_hal_client_op_list_legacy *e) {
    if (e == nullptr) return HAL_FAIL;
    if (e->layer_type != KESU_HAL_LSTM && e->layer_type != KESU_HAL_GRU) return HAL_SUCCESS;
    if (e->op_info == nullptr) return HAL_FAIL;
    // The sizes start at 0 and a single-step GRU leaves in_bytes there, so its input is tested
    // with a length of 0.
    uint64_t in = 0, out = 0, in_bytes = 0, out_bytes = 0;
    if (e->layer_type == KESU_HAL_LSTM) {
        const kesu_hal_lstm_ctx_t *c = lstm_ctx(e);
        in = c->lstm_bufs.in[LSTM_IN], out = c->lstm_bufs.out[LSTM_OUT];
        // The bytes of one step are rounded up first and then multiplied by the step count, since
        // each step starts on a byte of its own. Three 4-bit inputs take (12 + 7) / 8 = 2 bytes a
        // step, so five steps span 10 bytes, although 15 such elements packed together would fit
        // in 8.
        in_bytes = (uint64_t)c->num_seq * packed_bytes((uint64_t)c->num_input * c->num_batch, c->input_dtype);
        out_bytes = (uint64_t)c->num_seq * packed_bytes((uint64_t)c->num_batch * c->num_nodes, c->out_dtype);
    } else if (e->layer_type == KESU_HAL_GRU) {
        // x_stride comes from the extension record, which a GRU has only when num_seq is above 1.
        // Reading it for a single step would run past the op information.
        const kesu_hal_gru_ctx_t *c = gru_ctx(e);
        in = c->gru_io_bufs.in[GRU_IN], out = c->gru_io_bufs.out[GRU_OUT];
        // A single step's input is the first node's, whose reach the nodes' own check covers.
        if (c->num_seq > 1) in_bytes = (uint64_t)c->num_seq * gru_extn(const_cast<kesu_hal_gru_ctx_t *>(c))->x_stride;
        out_bytes = (uint64_t)c->num_seq * packed_bytes((uint64_t)c->num_batch * c->num_nodes, c->out_dtype);
    } else {
        return HAL_SUCCESS;
    }
    // Every step reads its input and writes its output inside these buffers.
    KESU_HAL_ENSURE(fits_core_space(in, in_bytes) && fits_core_space(out, out_bytes), HAL_MEMORY_BOUND_ERROR,
                    "ERR the recurrent layer's %s of %llu bytes at 0x%llx reaches past the 4 GB the cores address; "
                    "buffers not bound",
                    fits_core_space(in, in_bytes) ? "output" : "input",
                    (unsigned long long)(fits_core_space(in, in_bytes) ? out_bytes : in_bytes),
                    (unsigned long long)(fits_core_space(in, in_bytes) ? out : in));
    // The sequence buffers are checked first, so when both they and an initial state are out of
    // reach, the message names the sequence buffer.
    return kesu_hal_rnn_init_states_fit(e);
}

// Checks the tensors against what kesu_hal_lstm_reset_state will read and write: one step of h,
// one of c, and the output up to the end of its state slot. The three working buffers are then
// checked for reach. Each check runs only while the earlier ones passed, so the first failure is
// the one returned.
HAL_RESULT kesu_hal_lstm_check_state_tensors(const kesu_hal_lstm *l, const kesu_hal_lstm_ctx_t *ctx) {
    if (l == nullptr || ctx == nullptr) return HAL_FAIL;
    const uint64_t n = (uint64_t)ctx->num_nodes * ctx->num_batch;
    const uint64_t c = n * get_data_type_size_legacy(ctx->cell_dtype), s = n * get_data_type_size_legacy(ctx->out_dtype);
    // The slot's end, not just its size, has to fit. With s = 16 bytes and 4 steps, a forward op
    // writes slot 3 and needs 16 * 4 = 64 bytes; a reverse op writes slot 0 and needs 16.
    const uint64_t slot_end = s * (state_step(ctx->num_seq, ctx->direction) + 1ull);
    HAL_RESULT r = state_tensor_holds("LSTM", l->initial_h, s, "initial h");
    if (r == HAL_SUCCESS) r = state_tensor_holds("LSTM", l->initial_c, c, "initial c");
    if (r == HAL_SUCCESS) r = state_tensor_holds("LSTM", l->cell, c, "cell state");
    if (r == HAL_SUCCESS) r = state_tensor_holds("LSTM", l->layer.out_tensor, slot_end, "output's state slot");
    if (r == HAL_SUCCESS) r = working_buffer_in_core_space("LSTM", l->cell, "cell state");
    if (r == HAL_SUCCESS) r = working_buffer_in_core_space("LSTM", l->output_W, "input product buffer");
    if (r == HAL_SUCCESS) r = working_buffer_in_core_space("LSTM", l->output_R, "recurrent product buffer");
    return r;
}

// The GRU keeps its state twice, in the output's type and as 32-bit values, and the reset writes
// both, so both have to reach to the end of the slot it uses.
HAL_RESULT kesu_hal_gru_check_state_tensors(const kesu_hal_gru *g, kesu_hal_gru_ctx_t *ctx) {
    if (g == nullptr || ctx == nullptr) return HAL_FAIL;
    const uint64_t n = (uint64_t)ctx->num_nodes * ctx->num_batch, s = n * get_data_type_size_legacy(ctx->out_dtype);
    const uint64_t step = state_step(ctx->num_seq, ctx->direction);
    // The extension record exists only for several steps. For a single step the stride is 0, and
    // the 32-bit state needs just its 4 * n bytes. With n = 16, a stride of 64 and slot 3, the
    // need is 64 * 3 + 64 = 256 bytes.
    const uint64_t h32_stride = ctx->num_seq > 1 ? gru_extn(ctx)->h32_stride : 0;
    HAL_RESULT r = state_tensor_holds("GRU", g->initial_h, s, "initial h");
    if (r == HAL_SUCCESS) r = state_tensor_holds("GRU", g->layer.out_tensor, s * (step + 1), "output's state slot");
    if (r == HAL_SUCCESS) r = state_tensor_holds("GRU", g->Ht, h32_stride * step + 4 * n, "32-bit state");
    if (r == HAL_SUCCESS) r = working_buffer_in_core_space("GRU", g->Ht, "32-bit state");
    if (r == HAL_SUCCESS) r = working_buffer_in_core_space("GRU", g->g_x, "input gate buffer");
    if (r == HAL_SUCCESS) r = working_buffer_in_core_space("GRU", g->g_h, "recurrent gate buffer");
    return r;
}

// ---- LSTM per-step plan ----------------------------------------------------------------

HAL_RESULT kesu_hal_lstm_buf_update_per_seq(kesu_config_virt_addr_info_t *first, uint32_t num_seq, uint32_t H,
                                            uint32_t k, uint32_t x_stride, uint32_t h_stride, const lstm_io_bufs_t *b,
                                            bool gemm_opt, uint32_t w_out_stride) {
    // Addresses are summed in 64 bits: a step whose address lies past the
    // 4 GB the cores address is refused before any node moves.
    const uint64_t IN = b->in[LSTM_IN], C = b->in[LSTM_CELL], OUT = b->out[LSTM_OUT], W = b->out[LSTM_OUT_W],
                   R = b->out[LSTM_OUT_R], SCR = b->out[LSTM_OUT_SCRATCH_BUF];
    // Step 0 reads the last step's slot, which is where the state reset puts the initial h of a
    // forward op. With 4 steps and h_stride = 16, step 0 reads OUT + 48 and writes OUT, while step
    // 2 reads OUT + 16 and writes OUT + 32.
    const uint64_t h_prev = OUT + (uint64_t)h_stride * (k == 0 ? num_seq - 1 : k - 1);
    const uint64_t h_out = OUT + (uint64_t)k * h_stride;
    // Byte offsets of the parts inside W and R, summed in 64 bits like the bases. For H = 16 they
    // are 64, 192 and 32.
    const uint64_t H4 = 4ull * H, H12 = 12ull * H, H2 = 2ull * H;
    // One node's addresses, in signed 64 bits so that -1 can mean "leave alone" while a sum past
    // 32 bits stays visible to the range check below.
    struct Row {
        int64_t in, wgt, out;  // -1: left as it is
    };
    // Nine rows is the most a step needs: without gemm_opt there are two products, two rows that
    // combine W with R, and five more. With gemm_opt the input product drops out and eight remain.
    Row rows[9];
    uint32_t n = 0;
    auto row = [&](int64_t in, int64_t wgt, int64_t out) { rows[n++] = {in, wgt, out}; };
    // With gemm_opt the step has no input product of its own, so no row is written for it and the
    // list starts at the recurrent product. The weight is marked -1 because it does not change
    // from step to step.
    if (!gemm_opt) row((int64_t)(IN + (uint64_t)k * x_stride), -1, (int64_t)W);
    row((int64_t)h_prev, -1, (int64_t)R);
    if (gemm_opt) {
        // This step's slice of the input product's result, read from the scratch buffer instead of
        // W. The two rows below still write to W, so the rows after them are the same in both
        // cases.
        const uint64_t s = SCR + (uint64_t)k * w_out_stride;
        row((int64_t)s, (int64_t)R, (int64_t)W);
        row((int64_t)(s + H12), (int64_t)(R + H12), (int64_t)(W + H12));
    } else {
        row((int64_t)W, (int64_t)R, (int64_t)W);
        row((int64_t)(W + H12), (int64_t)(R + H12), (int64_t)(W + H12));
    }
    // From here on R is reused for intermediate results. That is only possible because the two
    // rows above have already read the recurrent product out of it, so they have to stay in front.
    row((int64_t)C, (int64_t)(W + H4), (int64_t)R);
    row((int64_t)(W + H12), (int64_t)W, (int64_t)(R + H4));
    row((int64_t)R, (int64_t)(R + H4), (int64_t)C);
    // A second address of 0 is written into the record, unlike -1, which would keep whatever
    // address the record held.
    row((int64_t)C, 0, (int64_t)R);
    row((int64_t)R, (int64_t)(W + H2), (int64_t)h_out);
    // Every address of the step is checked before the first record changes, so a refused step
    // leaves the chain as it was. The marker -1 passes because the comparison is signed.
    for (uint32_t i = 0; i < n; i++)
        for (int64_t a : {rows[i].in, rows[i].wgt, rows[i].out})
            KESU_HAL_ENSURE(a <= (int64_t)UINT32_MAX, HAL_MEMORY_BOUND_ERROR,
                            "ERR kesu_hal_lstm_buf_update_per_seq(): step %u's node %u would lie at 0x%llx, past the "
                            "4 GB the cores address; buffers not bound",
                            k, i, (unsigned long long)a);
    // Rows and records are paired by position alone. `first` must be the record of the step's
    // first node: the input product, or the recurrent product when gemm_opt is set. One record too
    // early or too late would shift every address onto the wrong node.
    kesu_config_virt_addr_info_t *r = first;
    for (uint32_t i = 0; i < n && r != nullptr; i++, r = r->next_virt_addr_info_ptr) {
        if (rows[i].in >= 0) r->inputAddr = (uint32_t)rows[i].in;
        if (rows[i].wgt >= 0) r->weightAddr = (uint32_t)rows[i].wgt;
        if (rows[i].out >= 0) r->outputAddr = (uint32_t)rows[i].out;
    }
    return HAL_SUCCESS;
}

// ---- LSTM re-binding ----------------------------------------------------------------

HAL_RESULT kesu_hal_lstm_update_io_buffer(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                                          kesu_hal_update_in_out_buffers *bufs) {
    // Works out the new addresses in a local copy, moves the nodes, and records the addresses in
    // the op information and the entry only once all of that has succeeded. Only the sequence
    // input and output can change here; the other buffers are carried over from the current set.
    kesu_hal_lstm_ctx_t *ctx = lstm_ctx(entry);
    if (ctx == nullptr || view == nullptr || bufs == nullptr) return HAL_FAIL;
    if (check_io_buf_counts(bufs, 6, 5, "kesu_hal_lstm_update_io_buffer") != HAL_SUCCESS) return HAL_FAIL;
    uint32_t in = 0, out = 0;
    bool changed = false;
    if (get_updated_bufs(entry, bufs, &in, &out, &changed) != HAL_SUCCESS) return HAL_FAIL;
    // When no address moved, the nodes already point at the right buffers and are left untouched.
    if (!changed) return HAL_SUCCESS;
    lstm_io_bufs_t b = ctx->lstm_bufs;
    b.in[LSTM_IN] = in;
    b.out[LSTM_OUT] = out;
    // rpt_rebind falls back to ctx->lstm_bufs when it fails, so that field must still hold the old
    // buffers at this point. Storing `b` earlier would leave nothing to go back to.
    const HAL_RESULT r = ctx->is_using_rpt_ll ? rpt_rebind(ctx, view, &b)
                                              : kesu_hal_lstm_buf_update(nullptr, &b, view, ctx, REINIT);
    KESU_HAL_ENSURE(r == HAL_SUCCESS, r, "ERR kesu_hal_lstm_update_io_buffer failed with result = %x\n", (unsigned)r);
    // In asynchronous mode the host loop alternates between two copies of the step chain. The
    // binding above moved the first one, so the second has to take its addresses afterwards or
    // every other step would use the old buffers.
    if (ctx->num_seq > 1 && ctx->is_async_enabled) {
        kesu_hal_lstm_ctx_extn_legacy *x = lstm_extn(ctx);
        const HAL_RESULT t = mirror_chain(x->p_x_virt[0], x->p_x_virt[1], 9);
        if (t != HAL_SUCCESS) return t;
    }
    ctx->lstm_bufs = b;
    entry->in_tensor_data = in;
    entry->out_tensor_data = out;
    return HAL_SUCCESS;
}

// Only marks the reset. The buffers are written by kesu_hal_lstm_reset_state, which
// kesu_hal_rnn_row_reset_state calls before the next run, so several resets in a row cost no more
// than one.
HAL_RESULT kesu_hal_lstm_reset_legacy(kesu_hal_client_op_list_legacy *entry) {
    kesu_hal_lstm_ctx_t *ctx = lstm_ctx(entry);
    if (ctx == nullptr) return HAL_FAIL;
    ctx->pending_reset = 1;
    return HAL_SUCCESS;
}

// Writes the initial c into the cell buffer and the initial h into the output slot that the first
// step reads. Both are written by the CPU while the cores use them too, which is why each write
// has a cache call before and after it. Without a pending reset it does nothing.
HAL_RESULT kesu_hal_lstm_reset_state(kesu_hal_lstm_ctx_t *ctx) {
    if (ctx == nullptr) return HAL_FAIL;
    if (!ctx->pending_reset) return HAL_SUCCESS;
    const uint64_t n = (uint64_t)ctx->num_nodes * ctx->num_batch;
    const lstm_io_bufs_t &b = ctx->lstm_bufs;
    const uint64_t c = n * get_data_type_size_legacy(ctx->cell_dtype);
    HAL_RESULT r = cache(b.in[LSTM_CELL], c, 4);
    if (r != HAL_SUCCESS) return r;
    if (b.in[LSTM_INIT_C] != 0) {
        if ((r = cache(b.in[LSTM_INIT_C], c, 4)) != HAL_SUCCESS) return r;
        std::memcpy(host_ptr(b.in[LSTM_CELL]), host_ptr(b.in[LSTM_INIT_C]), c);
        if ((r = cache(b.in[LSTM_INIT_C], c, 2)) != HAL_SUCCESS) return r;
    } else {
        // With no initial c the cell is filled with cell_zero, the value that stands for zero in
        // its data type. The count is in elements here, whereas the copy above takes bytes.
        kesu_hal_data_set_zero_legacy(host_ptr(b.in[LSTM_CELL]), (int32_t)n, ctx->cell_zero, ctx->cell_dtype);
    }
    if ((r = cache(b.in[LSTM_CELL], c, 3)) != HAL_SUCCESS) return r;
    const uint64_t s = n * get_data_type_size_legacy(ctx->out_dtype);
    // The first step reads its previous h from this slot. With s = 32 bytes and 4 steps, a forward
    // op gets OUT + 96 and a reverse op gets OUT.
    const uint32_t slot = b.out[LSTM_OUT] + (uint32_t)(s * state_step(ctx->num_seq, ctx->direction));
    if ((r = cache(slot, s, 4)) != HAL_SUCCESS) return r;
    if (b.in[LSTM_INIT_H] != 0) {
        if ((r = cache(b.in[LSTM_INIT_H], s, 4)) != HAL_SUCCESS) return r;
        std::memcpy(host_ptr(slot), host_ptr(b.in[LSTM_INIT_H]), s);
        if ((r = cache(b.in[LSTM_INIT_H], s, 2)) != HAL_SUCCESS) return r;
    } else {
        kesu_hal_data_set_zero_legacy(host_ptr(slot), (int32_t)n, ctx->out_zero, ctx->out_dtype);
    }
    if ((r = cache(slot, s, 3)) != HAL_SUCCESS) return r;
    // Cleared last: a return on an earlier failure leaves the reset pending, and the next run does
    // it again from the start.
    ctx->pending_reset = 0;
    return HAL_SUCCESS;
}

// ---- LSTM multi-sequence loop -----------------------------------------------------------

namespace {

// Waits for one submitted step and adds its profile and cycles. A step the
// driver completed with a failure status fails the wait, and so the run.
HAL_RESULT wait_step(kesu_hal_job_set_t *set, kesu_hal_async_job_t *job, kesu_hal_op_debug_info *profile,
                     kesu_job_coproc_profile_info_t *totals, uint32_t done[2][10], uint32_t wait[2][10]) {
    // The profile is added even when the wait fails, but the coprocessor data only after a
    // successful one and only when the caller asked for totals.
    HAL_RESULT r = kesu_hal_async_wait(job);
    kesu_hal_accumulate_profiling_data(profile, &job->profile_info);
    if (r == HAL_SUCCESS && totals != nullptr) r = kesu_hal_accum_coproc_data(set, totals, profile, done, wait);
    return r;
}

}  // namespace

HAL_RESULT kesu_hal_process_multi_seq_lstm_legacy(kesu_hal_cfg *op, kesu_hal_op_debug_info *profile,
                                                  kesu_job_coproc_profile_info_t *totals) {
    // The host runs the steps itself: for each one it moves three addresses of the step chain,
    // does the cache work and submits the chain. Whatever happens in the loop, control reaches the
    // clean-up at the end, which puts back addresses, cache fields and job-set links so the next
    // run can start from the same chain.
    kesu_hal_lstm_ctx_t *ctx = op ? lstm_ctx(op->op_list) : nullptr;
    if (ctx == nullptr || ctx->num_seq < 2 || op->job_set == nullptr) return HAL_FAIL;
    kesu_hal_lstm_ctx_extn_legacy *x = lstm_extn(ctx);
    uint32_t done[2][10] = {}, wait[2][10] = {};
    const uint32_t S = ctx->num_seq;
    kesu_config_virt_addr_info_t *xr[2] = {x->p_x_virt[0], x->p_x_virt[1]};
    kesu_config_virt_addr_info_t *hs[2] = {x->p_hs_virt[0], x->p_hs_virt[1]};
    kesu_config_virt_addr_info_t *ho[2] = {x->p_h_virt[0], x->p_h_virt[1]};
    // The bases of all step addresses are read from the first chain. The recurrent product's input
    // must therefore point at the start of the output buffer on entry, not at some step's slot;
    // the clean-up below restores exactly that.
    const uint32_t X = xr[0]->inputAddr, Hb = hs[0]->inputAddr;
    const bool async = op->hal_ctx_ptr != nullptr && op->hal_ctx_ptr->async != nullptr && ctx->is_async_enabled;
    // The second chain is the job set right behind the first. Asynchronous mode without it cannot
    // work and is refused before anything is changed.
    kesu_hal_job_set_t *sets[2] = {op->job_set, async ? op->job_set->next : nullptr};
    if (async && sets[1] == nullptr) return HAL_FAIL;
    kesu_hal_job_set_t *rest = async ? sets[1]->next : nullptr;
    HAL_RESULT result = HAL_SUCCESS;
    if (async) {
        // Both sets are cut out of the list so that submitting one does not take the sets behind
        // it along. They are linked again before the function returns, on failure as well.
        sets[0]->next = nullptr;
        sets[1]->next = nullptr;
        // The handles are made on the first run and stay in the extension record, so later runs
        // reuse them.
        if (x->async_jobs[0].async_handle == nullptr) {
            keep_first(&result, kesu_hal_async_set_async_handle(op->hal_ctx_ptr, &x->async_jobs[0]));
            keep_first(&result, kesu_hal_async_set_async_handle(op->hal_ctx_ptr, &x->async_jobs[1]));
        }
    }
    // The whole sequence's input and the step-invariant buffers, once.
    kesu_config_virt_addr_info_t *cell = kesu_hal_advance_virt_addr_list_by_legacy(hs[0], 3);
    if (result == HAL_SUCCESS) {
        // The range is all S steps, not one: 4 steps of 64 bytes are handled as a single block of
        // 256. This is what allows the later steps to drop these cache fields.
        keep_first(&result, cache(X, (uint64_t)S * xr[0]->inputSize, cache_field(xr[0]->flags, KESU_CACHE_INPUT_SHIFT)));
        keep_first(&result, cache(xr[0]->outputAddr, xr[0]->outputSize, cache_field(xr[0]->flags, KESU_CACHE_OUTPUT_SHIFT)));
        keep_first(&result, cache(Hb, (uint64_t)S * hs[0]->inputSize, cache_field(hs[0]->flags, KESU_CACHE_INPUT_SHIFT)));
        keep_first(&result, cache(hs[0]->outputAddr, hs[0]->outputSize, cache_field(hs[0]->flags, KESU_CACHE_OUTPUT_SHIFT)));
        // `cell` is three records past the recurrent product: the two rows that combine W and R
        // come in between, then the first node that reads the cell state.
        if (cell != nullptr)
            keep_first(&result, cache(cell->inputAddr, cell->inputSize, cache_field(cell->flags, KESU_CACHE_INPUT_SHIFT)));
    }
    // Read from the first chain only, but written back to both at the end, so the two chains are
    // expected to be configured with the same cache fields.
    const uint8_t saved_x_out = cache_field(xr[0]->flags, KESU_CACHE_OUTPUT_SHIFT);
    const uint8_t saved_hs_in = cache_field(hs[0]->flags, KESU_CACHE_INPUT_SHIFT);
    const uint8_t saved_hs_out = cache_field(hs[0]->flags, KESU_CACHE_OUTPUT_SHIFT);
    const uint8_t saved_cell_in = cell ? cache_field(cell->flags, KESU_CACHE_INPUT_SHIFT) : 0;
    // The first step's previous h is the state slot: with 4 steps and a stride of 16, offset 48
    // for a forward op and 0 for a reverse one.
    uint64_t prev_h = (uint64_t)state_step(S, ctx->direction) * x->h_stride;
    int32_t in_flight = -1;  // the chain whose submission has not been waited for
    for (uint32_t i = 0; i < S && result == HAL_SUCCESS; i++) {
        // In asynchronous mode even steps use chain 0 and odd steps chain 1; otherwise every step
        // uses chain 0.
        const uint32_t k = step_of(i, S, ctx->direction), c = async ? i % 2 : 0;
        // A step reads the h that the step before it writes: the previous
        // submission completes before this one is handed over.
        if (in_flight >= 0) {
            keep_first(&result, wait_step(sets[in_flight], &x->async_jobs[in_flight], profile, totals, done, wait));
            in_flight = -1;
            if (result != HAL_SUCCESS) break;
        }
        // With 3 forward steps and a stride of 16, the steps read offsets 32, 0, 16 and write 0,
        // 16, 32. In reverse they read 0, 32, 16 and write 32, 16, 0. Either way the last step
        // writes the state slot, so the next run continues from it unless something else is put
        // there.
        const uint64_t cur_h = (uint64_t)k * x->h_stride;
        HAL_RESULT r = aim(xr[c], SIDE_IN, (uint32_t)(X + (uint64_t)k * x->x_stride));
        if (r == HAL_SUCCESS) r = aim(hs[c], SIDE_IN, (uint32_t)(Hb + prev_h));
        if (r == HAL_SUCCESS) r = aim(ho[c], SIDE_OUT, (uint32_t)(Hb + cur_h));
        prev_h = cur_h;
        // The buffers behind these fields were handled for the whole sequence before the loop, so
        // only step 0 keeps them. Chain 1 is first used at step 1 and so never runs with its
        // configured values.
        if (r == HAL_SUCCESS && i > 0) {
            kesu_config_virt_addr_info_t *cc = kesu_hal_advance_virt_addr_list_by_legacy(hs[c], 3);
            set_cache_field(&xr[c]->flags, KESU_CACHE_OUTPUT_SHIFT, 0);
            set_cache_field(&hs[c]->flags, KESU_CACHE_INPUT_SHIFT, 0);
            set_cache_field(&hs[c]->flags, KESU_CACHE_OUTPUT_SHIFT, 0);
            if (cc != nullptr) set_cache_field(&cc->flags, KESU_CACHE_INPUT_SHIFT, 0);
        }
        if (r == HAL_SUCCESS) r = kesu_hal_perform_cache_op_legacy(sets[c], profile, KESU_HAL_CACHE_FLUSH_INVALIDATE);
        if (r == HAL_SUCCESS) {
            r = offload_hw_jobs_async(op->kesu_ptr, sets[c], profile, op->op_list, async ? &x->async_jobs[c] : nullptr,
                                      totals, done, wait);
            // Recorded only when the submission went through, so the waits never touch a job that
            // was not handed over. In the synchronous case it stays -1 and there is nothing to
            // wait for.
            if (r == HAL_SUCCESS && async) in_flight = (int32_t)c;
        }
        keep_first(&result, r);
    }
    // The last step has no successor to wait for it. The wait must come before the restore below,
    // since the chain may still be in use until then, and it runs even when the loop ended on a
    // failure.
    if (in_flight >= 0)
        keep_first(&result, wait_step(sets[in_flight], &x->async_jobs[in_flight], profile, totals, done, wait));
    // Chain [0] gets back its configured addresses and cache fields.
    (void)aim(xr[0], SIDE_IN, X);
    (void)aim(hs[0], SIDE_IN, Hb);
    (void)aim(ho[0], SIDE_OUT, Hb);
    // Cache fields are restored on both chains, while the addresses were put back on chain 0 only.
    // Chain 1 needs no restore because each step aims its chain before submitting it, whereas the
    // next run reads its bases from chain 0.
    for (uint32_t c = 0; c < (async ? 2u : 1u); c++) {
        set_cache_field(&xr[c]->flags, KESU_CACHE_OUTPUT_SHIFT, saved_x_out);
        set_cache_field(&hs[c]->flags, KESU_CACHE_INPUT_SHIFT, saved_hs_in);
        set_cache_field(&hs[c]->flags, KESU_CACHE_OUTPUT_SHIFT, saved_hs_out);
        kesu_config_virt_addr_info_t *cc = kesu_hal_advance_virt_addr_list_by_legacy(hs[c], 3);
        if (cc != nullptr) set_cache_field(&cc->flags, KESU_CACHE_INPUT_SHIFT, saved_cell_in);
    }
    if (async) {
        sets[0]->next = sets[1];
        sets[1]->next = rest;
    }
    if (op->hal_ctx_ptr != nullptr && totals != nullptr)
        kesu_hal_multi_seq_send_coproc_event_legacy(op->job_set, op->hal_ctx_ptr->p_cb_info, op->op_list->layer_index,
                                                    done, wait, (uint16_t)(S - 1));
    return result;
}

// True for the LSTM form that the host loop runs. The same condition decides whether the op has an
// extension record, so the two have to change together.
bool kesu_hal_is_multi_seq_lstm_wo_rpt_ll_legacy(const kesu_hal_client_op_list_legacy *entry) {
    const kesu_hal_lstm_ctx_t *ctx = lstm_ctx(entry);
    return ctx != nullptr && ctx->num_seq > 1 && !ctx->is_using_rpt_ll;
}

bool kesu_hal_lstm_is_linking_possible(const kesu_hal_client_op_list_legacy *entry, uint32_t prev_out) {
    const kesu_hal_lstm_ctx_t *ctx = lstm_ctx(entry);
    if (ctx == nullptr) return false;
    // A host-looped op needs the CPU between its steps to move addresses, so it cannot be part of
    // a chain that runs without the host.
    if (ctx->num_seq > 1 && !ctx->is_using_rpt_ll) return false;
    // Tested before the comparisons because absent initial states are stored as 0 too, and an
    // unknown previous output would otherwise match them.
    if (prev_out == 0) return true;
    // The CPU reads the initial states before the op runs. If the previous op produces one of
    // them, the two cannot be linked, since the reset would read the buffer before it was written.
    return prev_out != ctx->lstm_bufs.in[LSTM_INIT_H] && prev_out != ctx->lstm_bufs.in[LSTM_INIT_C];
}

// ---- GRU re-binding, reset, loop -------------------------------------------------------

HAL_RESULT kesu_hal_gru_update_io_buffer(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                                         kesu_hal_update_in_out_buffers *bufs) {
    // Only three of the ten jobs touch the sequence input or output: the two products and the last
    // element-wise job. The code walks a copy of the view to each of them and leaves the other
    // jobs as they are.
    kesu_hal_gru_ctx_t *ctx = gru_ctx(entry);
    if (ctx == nullptr || view == nullptr || bufs == nullptr) return HAL_FAIL;
    if (check_io_buf_counts(bufs, 4, 4, "kesu_hal_gru_update_io_buffer") != HAL_SUCCESS) return HAL_FAIL;
    uint32_t in = 0, out = 0;
    bool changed = false;
    if (get_updated_bufs(entry, bufs, &in, &out, &changed) != HAL_SUCCESS) return HAL_FAIL;
    if (!changed) return HAL_SUCCESS;
    gru_io_bufs_t b = ctx->gru_io_bufs;
    b.in[GRU_IN] = in;
    b.out[GRU_OUT] = out;
    const num_jobs_t *n = ctx->num_jobs_list;
    // `v` is a copy, so the caller's view stays at the first node however far the walk below goes.
    kesu_hal_job_set_t v = *view, next;
    HAL_RESULT r = hal_gemm_update_io_buffers(n[0].num_hw_jobs, in, b.out[GRU_GX], &v);
    if (r == HAL_SUCCESS) r = kesu_hal_advance_nodes_in_jobset_legacy(&v, n[0].num_hw_jobs, &next);
    if (r == HAL_SUCCESS) {
        v = next;
        // The recurrent product takes the output buffer as its input, because the previous h is
        // kept there.
        r = hal_gemm_update_io_buffers(n[1].num_hw_jobs, out, b.out[GRU_GH], &v);
    }
    // `v` still stands at job 1, since binding does not move it. Stepping over jobs 1 to 8 takes
    // it to job 9; with one node per job that is from node 1 to node 9.
    for (uint32_t j = 1; j <= 8 && r == HAL_SUCCESS; j++) {
        r = kesu_hal_advance_nodes_in_jobset_legacy(&v, n[j].num_hw_jobs, &next);
        v = next;
    }
    // The last job turns the 32-bit state into the output, so the output address is the only one
    // that differs from before.
    if (r == HAL_SUCCESS) r = kesu_hal_elemwise_reinit(b.out[GRU_HT], 0, out, n[9].num_hw_jobs, &v);
    if (r != HAL_SUCCESS) {
        kesu_hal_err("ERR kesu_hal_gru_reinit_complete failed. result = %x\n", (unsigned)r);
        kesu_hal_err("ERR kesu_hal_gru_reinit_complete failed with result = %x\n", (unsigned)r);
        return r;
    }
    ctx->gru_io_bufs = b;
    entry->in_tensor_data = in;
    entry->out_tensor_data = out;
    return HAL_SUCCESS;
}

// As for the LSTM, this only marks the reset; kesu_hal_gru_reset_state does the writing before the
// next run.
HAL_RESULT kesu_hal_gru_reset_legacy(kesu_hal_client_op_list_legacy *entry) {
    kesu_hal_gru_ctx_t *ctx = gru_ctx(entry);
    if (ctx == nullptr) return HAL_FAIL;
    ctx->pending_reset = 1;
    return HAL_SUCCESS;
}

// Writes the initial h in both forms the steps read: in the output's type into the output slot,
// and widened to 32 bits into the state buffer. The two must describe the same value, or the
// products and the state update would start from different states.
HAL_RESULT kesu_hal_gru_reset_state(kesu_hal_gru_ctx_t *ctx) {
    if (ctx == nullptr) return HAL_FAIL;
    if (!ctx->pending_reset) return HAL_SUCCESS;
    const uint32_t n = (uint32_t)ctx->num_nodes * ctx->num_batch, s = get_data_type_size_legacy(ctx->out_dtype);
    const gru_io_bufs_t &b = ctx->gru_io_bufs;
    const uint32_t step = state_step(ctx->num_seq, ctx->direction);
    // A state updated in place has one slot (no step stride).
    const uint32_t h32_stride = ctx->num_seq > 1 ? gru_extn(ctx)->h32_stride : 0;
    // Both addresses use the same slot number but different strides. With n = 16, one-byte
    // elements, a 32-bit stride of 64 and 4 forward steps, the slot is 3: offset 48 in the output
    // and 192 in the 32-bit state.
    const uint32_t out = b.out[GRU_OUT] + n * step * s, ht = b.out[GRU_HT] + h32_stride * step;
    HAL_RESULT r = cache(out, (uint64_t)n * s, 4);
    if (r == HAL_SUCCESS) r = cache(ht, 4ull * n, 4);
    if (r != HAL_SUCCESS) return r;
    if (b.in[GRU_INIT_H] != 0) {
        // Only one- and two-byte elements can be widened below. The test comes before the copy, so
        // an unsupported type leaves both states unwritten.
        KESU_HAL_ENSURE(s == 1 || s == 2, HAL_HW_SPEC_VIOLATION, "ERR invalid requantization data_type combination");
        if ((r = cache(b.in[GRU_INIT_H], (uint64_t)n * s, 4)) != HAL_SUCCESS) return r;
        std::memcpy(host_ptr(out), host_ptr(b.in[GRU_INIT_H]), (size_t)n * s);
        auto *h32 = static_cast<int32_t *>(host_ptr(ht));
        // The element size picks the signed type the initial h is read as. out_zero is the offset
        // removed, as the initial h is in the output's quantisation.
        if (s == 1)
            requant_to_s32(h32, static_cast<const int8_t *>(host_ptr(b.in[GRU_INIT_H])), ctx->out_zero,
                           ctx->requant_scale, ctx->requant_shift, n);
        else
            requant_to_s32(h32, static_cast<const int16_t *>(host_ptr(b.in[GRU_INIT_H])), ctx->out_zero,
                           ctx->requant_scale, ctx->requant_shift, n);
    } else {
        // The two fills match: an output element equal to out_zero widens to (out_zero - out_zero)
        // * scale = 0, which is the value written to the 32-bit state.
        kesu_hal_data_set_zero_legacy(host_ptr(out), (int32_t)n, ctx->out_zero, ctx->out_dtype);
        kesu_hal_data_set_zero_legacy(host_ptr(ht), (int32_t)n, 0, NPU_HAL_DATATYPE_INT32);
    }
    if ((r = cache(out, (uint64_t)n * s, 1)) != HAL_SUCCESS) return r;
    if ((r = cache(ht, 4ull * n, 1)) != HAL_SUCCESS) return r;
    // Reached only when both states are written and their cache calls succeeded; otherwise the
    // reset stays pending for the next run.
    ctx->pending_reset = 0;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_process_multi_seq_gru_legacy(kesu_hal_cfg *op, kesu_hal_op_debug_info *profile,
                                                 kesu_job_coproc_profile_info_t *totals) {
    // Runs the steps one at a time on a single chain, re-aiming it before each. Unlike the LSTM
    // loop there is no second chain and no job in flight between steps, so the nodes are free to
    // change as soon as a submission returns.
    kesu_hal_gru_ctx_t *ctx = op ? gru_ctx(op->op_list) : nullptr;
    if (ctx == nullptr || ctx->num_seq < 2 || op->job_set == nullptr) return HAL_FAIL;
    kesu_hal_gru_ctx_extn_legacy *x = gru_extn(ctx);
    kesu_hal_job_set_t *set = op->job_set;
    // The nodes by position: x at 1, h(t-1) at 2, the 32-bit state at 6, 7, 9, 10.
    kesu_config_virt_addr_info_t *pos[11] = {};
    kesu_config_virt_addr_info_t *r0 = set->virt_addrs;
    // Records are found by position, which requires each job to be a single node. Index 0 stays
    // empty so that the indices match the positions named above. A chain with fewer than ten
    // records is refused before any address moves.
    for (uint32_t i = 1; i <= 10; i++, r0 = r0 ? r0->next_virt_addr_info_ptr : nullptr) {
        if (r0 == nullptr) return HAL_FAIL;
        pos[i] = r0;
    }
    uint32_t done[2][10] = {}, wait[2][10] = {};
    // These bases have to be the start of each buffer, as every step adds its offset to them; the
    // restore after the loop puts them back for the next run.
    const uint32_t S = ctx->num_seq, X = pos[1]->inputAddr, Hb = pos[2]->inputAddr, H32 = pos[6]->inputAddr;
    HAL_RESULT result = HAL_SUCCESS;
    keep_first(&result, cache(X, (uint64_t)S * pos[1]->inputSize, cache_field(pos[1]->flags, KESU_CACHE_INPUT_SHIFT)));
    keep_first(&result, cache(Hb, (uint64_t)S * pos[2]->inputSize, cache_field(pos[2]->flags, KESU_CACHE_INPUT_SHIFT)));
    keep_first(&result, cache(H32, (uint64_t)S * pos[6]->inputSize, cache_field(pos[6]->flags, KESU_CACHE_INPUT_SHIFT)));
    const uint8_t out1 = cache_field(pos[1]->flags, KESU_CACHE_OUTPUT_SHIFT), out2 = cache_field(pos[2]->flags, KESU_CACHE_OUTPUT_SHIFT);
    const uint32_t first = state_step(S, ctx->direction);
    // Both forms of the state start from the slot the reset writes. For 4 steps with strides 16
    // and 64 a forward op begins at 48 and 192, a reverse op at 0 and 0.
    uint64_t prev_h = (uint64_t)first * x->h_stride, prev_h32 = (uint64_t)first * x->h32_stride;
    // Takes the offsets of the input, the previous h, the previous and the new 32-bit state, and
    // the new h. Node 6 alone reads the previous 32-bit state and writes the new slot; nodes 7, 9
    // and 10 then work on that new slot, and node 10 writes h from it. The first failing address
    // stops the rest.
    auto set_addrs = [&](uint64_t xo, uint64_t hp, uint64_t h32p, uint64_t h32o, uint64_t ho) {
        HAL_RESULT r = aim(pos[1], SIDE_IN, (uint32_t)(X + xo));
        if (r == HAL_SUCCESS) r = aim(pos[2], SIDE_IN, (uint32_t)(Hb + hp));
        if (r == HAL_SUCCESS) r = aim(pos[6], SIDE_IN, (uint32_t)(H32 + h32p));
        if (r == HAL_SUCCESS) r = aim(pos[6], SIDE_OUT, (uint32_t)(H32 + h32o));
        if (r == HAL_SUCCESS) r = aim(pos[7], SIDE_IN, (uint32_t)(H32 + h32o));
        if (r == HAL_SUCCESS) r = aim(pos[7], SIDE_OUT, (uint32_t)(H32 + h32o));
        if (r == HAL_SUCCESS) r = aim(pos[9], SIDE_WGT, (uint32_t)(H32 + h32o));
        if (r == HAL_SUCCESS) r = aim(pos[9], SIDE_OUT, (uint32_t)(H32 + h32o));
        if (r == HAL_SUCCESS) r = aim(pos[10], SIDE_IN, (uint32_t)(H32 + h32o));
        if (r == HAL_SUCCESS) r = aim(pos[10], SIDE_OUT, (uint32_t)(Hb + ho));
        return r;
    };
    for (uint32_t i = 0; i < S && result == HAL_SUCCESS; i++) {
        const uint32_t k = step_of(i, S, ctx->direction);
        const uint64_t h = (uint64_t)k * x->h_stride, h32 = (uint64_t)k * x->h32_stride;
        // prev_h and prev_h32 still belong to the step before. They are moved on only after the
        // nodes are aimed, otherwise a step would read the slot it is about to write.
        HAL_RESULT r = set_addrs((uint64_t)k * x->x_stride, prev_h, prev_h32, h32, h);
        prev_h = h;
        prev_h32 = h32;
        if (r == HAL_SUCCESS) r = kesu_hal_perform_cache_op_legacy(set, profile, KESU_HAL_CACHE_FLUSH_INVALIDATE);
        if (r == HAL_SUCCESS) r = offload_hw_jobs_async(op->kesu_ptr, set, profile, op->op_list, nullptr, totals, done, wait);
        // The outputs of the two products stay at one address for the whole sequence, so their
        // cache fields are needed for the first step only.
        if (r == HAL_SUCCESS && i + 1 < S) {
            set_cache_field(&pos[1]->flags, KESU_CACHE_OUTPUT_SHIFT, 0);
            set_cache_field(&pos[2]->flags, KESU_CACHE_OUTPUT_SHIFT, 0);
        }
        keep_first(&result, r);
    }
    // The chain gets back its configured addresses and cache fields.
    (void)set_addrs(0, 0, 0, 0, 0);
    set_cache_field(&pos[1]->flags, KESU_CACHE_OUTPUT_SHIFT, out1 ? out1 : 3);
    set_cache_field(&pos[2]->flags, KESU_CACHE_OUTPUT_SHIFT, out2 ? out2 : 3);
    if (op->hal_ctx_ptr != nullptr && totals != nullptr)
        kesu_hal_multi_seq_send_coproc_event_legacy(set, op->hal_ctx_ptr->p_cb_info, op->op_list->layer_index, done,
                                                    wait, (uint16_t)(S - 1));
    return result;
}

// Every GRU with several steps goes through the host loop, so unlike the LSTM there is no
// repeat-list case to exclude.
bool kesu_hal_is_multi_seq_gru(const kesu_hal_client_op_list_legacy *entry) {
    const kesu_hal_gru_ctx_t *ctx = gru_ctx(entry);
    return ctx != nullptr && ctx->num_seq > 1;
}

bool kesu_hal_gru_is_linking_possible(const kesu_hal_client_op_list_legacy *entry, uint32_t prev_out) {
    const kesu_hal_gru_ctx_t *ctx = gru_ctx(entry);
    // A multi-step GRU needs the host between its steps, so it is never linked.
    if (ctx == nullptr || ctx->num_seq > 1) return false;
    // A previous output equal to the initial h rules linking out, because the reset reads that
    // buffer on the CPU before the op runs. Zero is let through first, as it would also match an
    // absent initial h.
    return prev_out == 0 || prev_out != ctx->gru_io_bufs.in[GRU_INIT_H];
}

// ---- Dispatch-table entries ---------------------------------------------------------------

HAL_RESULT kesu_hal_rnn_row_get_req(void *layer, KESU_HAL_LAYER_TYPE type, kesu_hal_op_req *req) {
    // `type` says which struct `layer` points to. Anything but an LSTM is cast to the GRU struct
    // here and in the entries below, so they may be called for these two types only.
    if (type == KESU_HAL_LSTM) return kesu_hal_lstm_get_req(static_cast<kesu_hal_lstm *>(layer), req);
    return kesu_hal_gru_get_req(static_cast<kesu_hal_gru *>(layer), req);
}
HAL_RESULT kesu_hal_rnn_row_init(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE type, void *static_mem,
                                 kesu_hal_op_req *req, kesu_hal_op_kesu_info *) {
    if (type == KESU_HAL_LSTM) return kesu_hal_lstm_init_legacy(op, static_cast<kesu_hal_lstm *>(layer), static_mem, req);
    return kesu_hal_gru_init_legacy(op, static_cast<kesu_hal_gru *>(layer), static_mem, req);
}
HAL_RESULT kesu_hal_rnn_row_init_complete(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE type,
                                          kesu_hal_op_req *req, void *) {
    if (type == KESU_HAL_LSTM) return kesu_hal_lstm_init_complete(op, static_cast<kesu_hal_lstm *>(layer), req);
    return kesu_hal_gru_init_complete(op, static_cast<kesu_hal_gru *>(layer), req);
}
HAL_RESULT kesu_hal_rnn_row_reinit_bufs(kesu_hal_cfg *, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view,
                                        kesu_hal_update_in_out_buffers *bufs) {
    if (e->layer_type == KESU_HAL_LSTM) return kesu_hal_lstm_reinit(e, view, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, bufs);
    return kesu_hal_gru_reinit(e, view, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, bufs);
}
HAL_RESULT kesu_hal_rnn_row_update_io(kesu_hal_cfg *, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view,
                                      kesu_hal_update_in_out_buffers *bufs) {
    if (e->layer_type == KESU_HAL_LSTM) return kesu_hal_lstm_update_io_buffer(e, view, bufs);
    return kesu_hal_gru_update_io_buffer(e, view, bufs);
}
HAL_RESULT kesu_hal_lstm_row_reinit_scratch(kesu_hal_cfg *op, kesu_hal_client_op_list_legacy *e,
                                            kesu_hal_job_set_t *view) {
    // The scratch address and size come from the op and not from the entry, so the op's fields
    // have to hold the new scratch before this is called.
    return kesu_hal_lstm_reinit_process_scratch(view, e, op->process_scratch_mem, op->process_scratch_mem_size);
}
HAL_RESULT kesu_hal_rnn_row_reset(kesu_hal_cfg *, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *) {
    return e->layer_type == KESU_HAL_LSTM ? kesu_hal_lstm_reset_legacy(e) : kesu_hal_gru_reset_legacy(e);
}
namespace {

// Where the op's state lives between runs: the output's state slot (the
// caller's buffer when the output is a model output) and, for a stateful op,
// the carried copy behind its op information.
struct CarriedState {
    uint8_t *area;  // flag word, then the copy; none for a stateless op
    uint32_t slot;  // device address of the output's state slot
    // Size of one step's h for the whole batch. It is both the length of the copy and the distance
    // between slots in the output.
    uint32_t bytes;
};

// Finds the two places from the op information alone. Only the h slot is carried: an LSTM's cell
// state and a GRU's 32-bit state are not part of the copy.
CarriedState carried_state(const kesu_hal_client_op_list_legacy *e) {
    CarriedState c{};
    if (e->layer_type == KESU_HAL_LSTM) {
        kesu_hal_lstm_ctx_t *ctx = lstm_ctx(e);
        const uint32_t s = get_data_type_size_legacy(ctx->out_dtype);
        c.bytes = (uint32_t)ctx->num_nodes * ctx->num_batch * s;
        c.slot = ctx->lstm_bufs.out[LSTM_OUT] + c.bytes * state_step(ctx->num_seq, ctx->direction);
        // The area starts behind the extension if there is one, so this must follow the same rule
        // as the layout made at initialisation. With 100 bytes of information the flag is at (100
        // + 7) / 8 * 8 = 104 and the copy starts at 112.
        const bool extn = ctx->num_seq > 1 && !ctx->is_using_rpt_ll;
        const uint32_t info = info_size<kesu_hal_lstm_ctx_t, kesu_hal_lstm_ctx_extn_legacy>(extn);
        if (!ctx->stateless) c.area = reinterpret_cast<uint8_t *>(ctx) + (info + 7u) / 8u * 8u;
    } else {
        kesu_hal_gru_ctx_t *ctx = gru_ctx(e);
        const uint32_t s = get_data_type_size_legacy(ctx->out_dtype);
        c.bytes = (uint32_t)ctx->num_nodes * ctx->num_batch * s;
        c.slot = ctx->gru_io_bufs.out[GRU_OUT] + c.bytes * state_step(ctx->num_seq, ctx->direction);
        // For a GRU the extension is there whenever it has several steps, which shifts the area
        // accordingly.
        const uint32_t info = info_size<kesu_hal_gru_ctx_t, kesu_hal_gru_ctx_extn_legacy>(ctx->num_seq > 1);
        if (!ctx->stateless) c.area = reinterpret_cast<uint8_t *>(ctx) + (info + 7u) / 8u * 8u;
    }
    return c;
}

}  // namespace

// Before a run: a stateless op starts from its initial states every time; a
// stateful one after init or a reset, and otherwise puts the state it
// carries back into the output's state slot, whatever the caller left there
// or whichever buffer it bound.
HAL_RESULT kesu_hal_rnn_row_reset_state(kesu_hal_client_op_list_legacy *e) {
    bool pending = false;
    if (e->layer_type == KESU_HAL_LSTM) {
        kesu_hal_lstm_ctx_t *ctx = lstm_ctx(e);
        // Setting the flag here makes a stateless op take the reset path on each run, without a
        // second path for it.
        if (ctx->stateless) ctx->pending_reset = 1;
        pending = ctx->pending_reset;
    } else {
        kesu_hal_gru_ctx_t *ctx = gru_ctx(e);
        if (ctx->stateless) ctx->pending_reset = 1;
        pending = ctx->pending_reset;
    }
    const CarriedState c = carried_state(e);
    if (pending) {
        const HAL_RESULT r = e->layer_type == KESU_HAL_LSTM ? kesu_hal_lstm_reset_state(lstm_ctx(e))
                                                           : kesu_hal_gru_reset_state(gru_ctx(e));
        // The carried copy dates from before the reset. Dropping the flag keeps it from being
        // restored if the run that follows does not complete and so never stores a new state.
        if (r == HAL_SUCCESS && c.area != nullptr) c.area[0] = 0;
        return r;
    }
    // With the flag at 0 no run has stored a state since the last reset, so the slot is left as it
    // is.
    if (c.area == nullptr || c.area[0] == 0 || c.slot == 0) return HAL_SUCCESS;
    std::memcpy(host_ptr(c.slot), c.area + 8, c.bytes);
    return cache(c.slot, c.bytes, 1);
}

// After a run: a stateful op keeps the state its last step left.
HAL_RESULT kesu_hal_rnn_after_run(kesu_hal_client_op_list_legacy *e) {
    // May be called after any op: entries of other types, or without op information, have no state
    // to keep and count as success.
    if (e == nullptr || (e->layer_type != KESU_HAL_LSTM && e->layer_type != KESU_HAL_GRU) || e->op_info == nullptr)
        return HAL_SUCCESS;
    const CarriedState c = carried_state(e);
    if (c.area == nullptr || c.slot == 0) return HAL_SUCCESS;
    // The cores wrote the slot, so the cache call has to come before the CPU reads it in the copy
    // below.
    const HAL_RESULT r = cache(c.slot, c.bytes, 2);
    if (r != HAL_SUCCESS) return r;
    std::memcpy(c.area + 8, host_ptr(c.slot), c.bytes);
    // Set only after the copy is complete. If the cache call fails, the area keeps its earlier
    // flag and contents.
    c.area[0] = 1;
    return HAL_SUCCESS;
}
bool kesu_hal_rnn_row_is_linking_possible(const kesu_hal_client_op_list_legacy *e, uint32_t in_addr) {
    return e->layer_type == KESU_HAL_LSTM ? kesu_hal_lstm_is_linking_possible(e, in_addr)
                                          : kesu_hal_gru_is_linking_possible(e, in_addr);
}
bool kesu_hal_rnn_row_is_multi_seq(const kesu_hal_client_op_list_legacy *e) {
    return e->layer_type == KESU_HAL_LSTM ? kesu_hal_is_multi_seq_lstm_wo_rpt_ll_legacy(e) : kesu_hal_is_multi_seq_gru(e);
}
HAL_RESULT kesu_hal_rnn_row_process_multi_seq(kesu_hal_cfg *op, kesu_hal_op_debug_info *profile,
                                              kesu_job_coproc_profile_info_t *totals) {
    // Meant for entries that kesu_hal_rnn_row_is_multi_seq accepts: both loops read the extension
    // record, which an LSTM on repeat lists does not have.
    if (op->op_list->layer_type == KESU_HAL_LSTM) return kesu_hal_process_multi_seq_lstm_legacy(op, profile, totals);
    return kesu_hal_process_multi_seq_gru_legacy(op, profile, totals);
}

}  // namespace hal_legacy
