// The per-type dispatch table of the online-configured HAL.
#include "kesu_hal_legacy_dispatch.h"

#include <utility>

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
    // These adapters give the configurators the common signature of the table. The cast from void
    // * relies on the caller having picked the row by the layer's real type.
    return kesu_hal_elemop_get_req(static_cast<kesu_hal_super_op *>(layer), req, type);
}
HAL_RESULT elem_init(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE type, void *static_mem, kesu_hal_op_req *req,
                     kesu_hal_op_kesu_info *info) {
    return kesu_hal_elemop_init(op, static_cast<kesu_hal_super_op *>(layer), static_mem, req, type, info);
}
// The layer type and the last argument are not needed here; they remain in the signature so that
// all rows can be called alike.
HAL_RESULT elem_init_complete(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE, kesu_hal_op_req *req, void *) {
    return kesu_hal_elemop_init_complete(op, static_cast<kesu_hal_super_op *>(layer), req);
}
HAL_RESULT elem_update_io(kesu_hal_cfg *, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view,
                          kesu_hal_update_in_out_buffers *bufs) {
    return kesu_hal_elem_update_io_buffer(e, view, bufs);
}
// Passes the whole buffer set to the element-wise reinit with the command for input and output
// buffers, while elem_update_io() goes through the separate in/out update.
HAL_RESULT elem_reinit_bufs(kesu_hal_cfg *, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view,
                            kesu_hal_update_in_out_buffers *bufs) {
    return kesu_hal_elemop_reinit(e, view, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS, bufs);
}

// ---- GEMM: re-basing its chain onto the new input, weight and output ----

HAL_RESULT gemm_update_io(kesu_hal_cfg *, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view,
                          kesu_hal_update_in_out_buffers *bufs) {
    // The weight address starts as the one recorded in the entry, so a call that brings no new
    // weights keeps the current ones.
    uint32_t in = 0, out = 0, wgt = e->wgt_tensor_data;
    bool changed = false;
    if (get_updated_bufs(e, bufs, &in, &out, &changed) != HAL_SUCCESS) return HAL_FAIL;
    // An array that is missing, empty or has null as its first buffer means unchanged weights.
    // Only the first buffer is looked at.
    if (bufs->num_wgt_bufs > 0 && bufs->wgt_tensor_data_buf != nullptr && bufs->wgt_tensor_data_buf[0] != nullptr &&
        addr32(bufs->wgt_tensor_data_buf[0], &wgt) != HAL_SUCCESS)
        return HAL_FAIL;
    // The first node's weights may lie past the tensor's start (a first weight
    // tile with an offset): it keeps that distance from the new weights.
    if (view != nullptr && view->virt_addrs != nullptr && e->wgt_tensor_data != 0)
        wgt += view->virt_addrs->weightAddr - e->wgt_tensor_data;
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
    // Unlike the other adapters this one takes the layer apart, because the GEMM completion
    // expects single tensors. The weight tensor may be null, and its metadata is then passed as
    // null too.
    const auto *g = static_cast<const kesu_hal_super_op *>(layer);
    const kesu_hal_tensor_t *w = g->layer.weight_tensor;
    return kesu_hal_gemm_op_init_complete(g->layer.in_tensor, w, g->offset_vector, g->layer.out_tensor, req, op,
                                          w ? w->meta_info : nullptr);
}

// ---- Softmax and layer norm ----

HAL_RESULT sm_get_req(void *layer, KESU_HAL_LAYER_TYPE, kesu_hal_op_req *req) {
    // Softmax and layer norm have a layer structure of their own instead of the kesu_hal_super_op
    // that element-wise and GEMM layers use, and need no type argument, as each configurator
    // serves one type.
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
// One function serves both types: it works from the recorded entry and the job view and does not
// receive the layer.
HAL_RESULT sm_ln_reinit_bufs(kesu_hal_cfg *, kesu_hal_client_op_list_legacy *e, kesu_hal_job_set_t *view,
                             kesu_hal_update_in_out_buffers *bufs) {
    return kesu_hal_sm_ln_common_reinit(e, view, bufs);
}

// ---- The rows: one builder per configurator ----

// The entries the path calls without a fallback: sizing, init and completion
// for every type; the re-binding of input and output for all but softmax and
// layer norm, which (like a recurrent or element-wise layer given its full
// buffer set) re-bind through reinit_bufs.
enum : uint32_t {
    // One bit per entry, so that what a family needs and what a row was given can be compared with
    // a single mask.
    NEEDS_GET_REQ = 1u << 0,
    NEEDS_INIT = 1u << 1,
    NEEDS_INIT_COMPLETE = 1u << 2,
    NEEDS_UPDATE_IO = 1u << 3,
    NEEDS_REINIT_BUFS = 1u << 4,
};

// Softmax and layer norm need every entry but update_io, recurrent and element-wise layers need
// all five, and any other family needs all but reinit_bufs.
constexpr uint32_t needed_entries(kesu_hal_layer_family f) {
    uint32_t need = NEEDS_GET_REQ | NEEDS_INIT | NEEDS_INIT_COMPLETE;
    if (f != KESU_HAL_FAMILY_SM_LN) need |= NEEDS_UPDATE_IO;
    if (f == KESU_HAL_FAMILY_SM_LN || f == KESU_HAL_FAMILY_RECURRENT || f == KESU_HAL_FAMILY_ELEMWISE)
        need |= NEEDS_REINIT_BUFS;
    return need;
}

// A row being declared, with the needed entries it was given. The record is
// kept beside the entries because a function's address cannot be compared
// with null at compile time in every build (the sanitizer builds keep null
// pointer checks, so the compiler may not assume a function is not at 0).
struct row_decl {
    // The part that ends up in the table; the mask beside it serves only the compile-time checks
    // and is dropped by build_default().
    kesu_hal_configurator c;
    uint32_t given;
};

// Value initialization leaves every entry null, so whatever a row builder does not set stays null
// in the finished table.
constexpr row_decl empty_row(KESU_HAL_LAYER_TYPE t) {
    row_decl r{};
    r.c.type = t;
    return r;
}

// Setters of the needed entries: each records that the row has it.
constexpr void set_get_req(row_decl &r, decltype(kesu_hal_configurator::get_req) f) {
    // Taking the parameter's type from the field makes a function with the wrong signature fail to
    // compile. Pointer and bit are set together; assigning the field directly would leave the bit
    // unset and make row_complete() reject the row.
    r.c.get_req = f;
    r.given |= NEEDS_GET_REQ;
}
constexpr void set_init(row_decl &r, decltype(kesu_hal_configurator::init) f) {
    r.c.init = f;
    r.given |= NEEDS_INIT;
}
constexpr void set_init_complete(row_decl &r, decltype(kesu_hal_configurator::init_complete) f) {
    r.c.init_complete = f;
    r.given |= NEEDS_INIT_COMPLETE;
}
constexpr void set_update_io(row_decl &r, decltype(kesu_hal_configurator::update_io) f) {
    r.c.update_io = f;
    r.given |= NEEDS_UPDATE_IO;
}
constexpr void set_reinit_bufs(row_decl &r, decltype(kesu_hal_configurator::reinit_bufs) f) {
    r.c.reinit_bufs = f;
    r.given |= NEEDS_REINIT_BUFS;
}

// Recurrent layers (LSTM, GRU): the recurrent configurators.
constexpr row_decl rnn_row(KESU_HAL_LAYER_TYPE t) {
    // Common part of LSTM and GRU. All five checked entries are given, since this family re-binds
    // either input and output alone or its full buffer set.
    row_decl r = empty_row(t);
    set_get_req(r, kesu_hal_rnn_row_get_req);
    set_init(r, kesu_hal_rnn_row_init);
    set_init_complete(r, kesu_hal_rnn_row_init_complete);
    set_reinit_bufs(r, kesu_hal_rnn_row_reinit_bufs);
    set_update_io(r, kesu_hal_rnn_row_update_io);
    // Optional entries are assigned directly: they have no bit, so leaving one out is not caught
    // at compile time.
    r.c.reset = kesu_hal_rnn_row_reset;
    r.c.reset_state = kesu_hal_rnn_row_reset_state;
    r.c.is_linking_possible = kesu_hal_rnn_row_is_linking_possible;
    r.c.is_multi_seq = kesu_hal_rnn_row_is_multi_seq;
    r.c.process_multi_seq = kesu_hal_rnn_row_process_multi_seq;
    return r;
}

// Adds to the shared recurrent row a scratch re-binding, which the GRU row leaves null, and its
// own query for the bias memory type.
constexpr row_decl lstm_row() {
    row_decl r = rnn_row(KESU_HAL_LSTM);
    r.c.reinit_scratch = kesu_hal_lstm_row_reinit_scratch;
    r.c.bias_mem_type = kesu_hal_lstm_bias_mem_type;
    return r;
}

constexpr row_decl gru_row() {
    row_decl r = rnn_row(KESU_HAL_GRU);
    r.c.bias_mem_type = kesu_hal_gru_bias_mem_type;
    return r;
}

// Has no update_io, in line with needed_entries(); new buffers reach this layer through
// reinit_bufs only.
constexpr row_decl softmax_row() {
    row_decl r = empty_row(KESU_HAL_SOFTMAX);
    set_get_req(r, sm_get_req);
    set_init(r, sm_init);
    set_init_complete(r, sm_init_complete);
    set_reinit_bufs(r, sm_ln_reinit_bufs);
    return r;
}

constexpr row_decl layernorm_row() {
    row_decl r = empty_row(KESU_HAL_LAYERNORM);
    set_get_req(r, ln_get_req);
    set_init(r, ln_init);
    set_init_complete(r, ln_init_complete);
    set_reinit_bufs(r, sm_ln_reinit_bufs);
    return r;
}

// Convolution, pooling, post-processing and vision: the convolution configurator.
constexpr row_decl tensor_row(KESU_HAL_LAYER_TYPE t) {
    // The entries are the same for all types built here, so the configurator has to tell them
    // apart by the type it is given.
    row_decl r = empty_row(t);
    set_get_req(r, kesu_hal_conv_row_get_req);
    set_init(r, kesu_hal_conv_row_init);
    set_init_complete(r, kesu_hal_conv_row_init_complete);
    set_update_io(r, kesu_hal_conv_row_update_io);
    r.c.reinit_scratch = kesu_hal_conv_row_reinit_scratch;
    r.c.reset = kesu_hal_conv_row_reset;
    return r;
}

// Offers update_io but no reinit_bufs, which its family does not need; its weights are re-based
// inside gemm_update_io().
constexpr row_decl gemm_row() {
    row_decl r = empty_row(KESU_HAL_GEMM_SUPER);
    set_get_req(r, gemm_get_req);
    set_init(r, gemm_init);
    set_init_complete(r, gemm_init_complete);
    set_update_io(r, gemm_update_io);
    return r;
}

// Gives both re-binding entries, as an element-wise layer may get either new input and output or a
// full buffer set.
constexpr row_decl elem_row(KESU_HAL_LAYER_TYPE t) {
    row_decl r = empty_row(t);
    set_get_req(r, elem_get_req);
    set_init(r, elem_init);
    set_init_complete(r, elem_init_complete);
    set_update_io(r, elem_update_io);
    set_reinit_bufs(r, elem_reinit_bufs);
    return r;
}

// Every layer type of the path, in type order: the one list the table is
// built from.
constexpr row_decl kRows[] = {
    lstm_row(),
    gru_row(),
    softmax_row(),
    tensor_row(KESU_HAL_GLOBAL_AVERAGE_POOL),
    tensor_row(KESU_HAL_CONVOLUTION_SUPER),
    gemm_row(),
    elem_row(KESU_HAL_ADD_SUPER),
    tensor_row(KESU_HAL_CONVTRANSPOSE_SUPER),
    tensor_row(KESU_HAL_MAX_POOL_SUPER),
    tensor_row(KESU_HAL_AVERAGE_POOL_SUPER),
    tensor_row(KESU_HAL_PER_CHAN_POST_PROC_SUPER),
    elem_row(KESU_HAL_SUB_SUPER),
    elem_row(KESU_HAL_MUL_SUPER),
    layernorm_row(),
    tensor_row(KESU_HAL_CV_FLIP),
    tensor_row(KESU_HAL_CV_SCALING),
    tensor_row(KESU_HAL_CV_ROTATE),
    elem_row(KESU_HAL_MIN_SUPER),
    elem_row(KESU_HAL_MAX_SUPER),
    elem_row(KESU_HAL_DIAG_GEMM),
};
// Catches a missing or surplus row. That each row also stands at the right position is checked in
// row_complete().
static_assert(sizeof(kRows) / sizeof(kRows[0]) == KESU_HAL_TYPE_MAX, "the online HAL needs one row per layer type");

// Checks the row of one layer type against the entries its family needs; a
// failure names the type in the compiler's instantiation note.
template <uint32_t T>
constexpr bool row_complete() {
    // The type is a template parameter rather than a function argument because static_assert needs
    // constant expressions.
    constexpr row_decl r = kRows[T];
    constexpr uint32_t need = needed_entries(kesu_hal_layer_family_of(T));
    // The table is indexed directly by layer type, so two swapped rows would send a layer to the
    // wrong configurator.
    static_assert((uint32_t)r.c.type == T, "a row of the online HAL's list is not at its layer type");
    // Each of these checks passes when the family does not need the entry or when the row has it.
    // Softmax, for example, passes the update_io check without having one.
    static_assert(!(need & NEEDS_GET_REQ) || (r.given & NEEDS_GET_REQ),
                  "a layer type of the online HAL lacks its get_req entry");
    static_assert(!(need & NEEDS_INIT) || (r.given & NEEDS_INIT),
                  "a layer type of the online HAL lacks its init entry");
    static_assert(!(need & NEEDS_INIT_COMPLETE) || (r.given & NEEDS_INIT_COMPLETE),
                  "a layer type of the online HAL lacks its init_complete entry");
    static_assert(!(need & NEEDS_UPDATE_IO) || (r.given & NEEDS_UPDATE_IO),
                  "a layer type of the online HAL lacks its update_io entry");
    static_assert(!(need & NEEDS_REINIT_BUFS) || (r.given & NEEDS_REINIT_BUFS),
                  "a layer type of the online HAL lacks its reinit_bufs entry");
    return true;
}

// Expands to one row_complete() call per layer type. The value is always true; the purpose is to
// instantiate every check.
template <uint32_t... T>
constexpr bool rows_complete(std::integer_sequence<uint32_t, T...>) {
    return (row_complete<T>() && ...);
}
// Runs the checks during compilation with the types 0 to KESU_HAL_TYPE_MAX - 1, so an incomplete
// row never reaches a running program.
static_assert(rows_complete(std::make_integer_sequence<uint32_t, KESU_HAL_TYPE_MAX>{}));

// Copies the checked rows and adds two groups of plain functions that are not chosen by layer
// type: sub holds GEMM and element-wise entries, and chain holds the convolution helpers for
// buffers, linking and loopback. These groups are not covered by the row checks, so a new field
// there stays null until it is set here.
constexpr kesu_hal_legacy_dispatch_t build_default() {
    kesu_hal_legacy_dispatch_t d{};
    for (uint32_t t = 0; t < KESU_HAL_TYPE_MAX; t++) d.rows[t] = kRows[t].c;
    d.sub.gemm_get_req = kesu_hal_gemm_op_get_req;
    d.sub.gemm_init_sub_op = kesu_hal_gemm_op_init_sub_op;
    d.sub.elemwise_get_req = kesu_hal_elemwise_get_req;
    d.sub.elemwise_init = kesu_hal_elemwise_init_legacy;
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

// Being constexpr, the table exists before any dynamic initialization runs, so lookups work even
// from the constructors of static objects.
constexpr kesu_hal_legacy_dispatch_t kDefault = build_default();

// The table in use, shared by all callers. It is a plain pointer without a lock, so it must not be
// swapped while another thread may be looking up a row.
const kesu_hal_legacy_dispatch_t *g_table = &kDefault;

}  // namespace

// Returns the built-in table even while another one is installed. It can serve as the starting
// point for a copy with a few entries replaced.
const kesu_hal_legacy_dispatch_t *kesu_hal_legacy_default_table(void) { return &kDefault; }

const kesu_hal_legacy_dispatch_t *kesu_hal_legacy_dispatch(void) { return g_table; }

// Installs the table by address without copying it, so it must outlive its use. The previous table
// is returned so that the caller can put it back later, and null goes back to the built-in one.
const kesu_hal_legacy_dispatch_t *kesu_hal_legacy_set_dispatch(const kesu_hal_legacy_dispatch_t *table) {
    const kesu_hal_legacy_dispatch_t *old = g_table;
    g_table = table ? table : &kDefault;
    return old;
}

// Looks in the installed table, not the built-in one, so replaced entries take effect here. A type
// outside the range gives null, which callers must check before using the row. Entries within a
// row may be null as well.
const kesu_hal_configurator *kesu_hal_legacy_row(uint32_t type) {
    return type < KESU_HAL_TYPE_MAX ? &g_table->rows[type] : nullptr;
}

// Both set tests forward to the shared layer classification and do not consult the table, so
// installing another table does not change their answer.
bool kesu_hal_is_conv_set(uint32_t t) { return kesu_hal_layer_is_conv_set(t); }

bool kesu_hal_is_elemwise_set(uint32_t t) { return kesu_hal_layer_is_elemwise(t); }

}  // namespace hal_legacy
