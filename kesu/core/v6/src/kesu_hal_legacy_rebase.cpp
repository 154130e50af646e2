// Run-time updates of element-wise and GEMM ops: when a layer's buffers move,
// the per-node records of its chain are re-based by the address deltas (every
// record keeps its distance from the first, so tiled chains move as a whole)
// and the chain is translated again by the caller; nothing is configured again.
// Also the stand-alone element-wise layer entries in front of the element-wise
// configurator: operand order, constant scalars, sizing, init, completion and
// re-binding.
#include <cstring>
#include <utility>

#include "kesu_hal_legacy_internal.h"
#include "kesu_hal_legacy_utils.h"
#include "kesu_hal_node_spans.h"
#include "kesu_hw_cfg_intf.h"

namespace hal_legacy {
namespace {

// Calls fn on `n` records from the view's first on, continuing into the
// following job sets; false when the records end first.
template <typename Fn>
bool walk_records(kesu_hal_job_set_t *view, uint32_t n, Fn &&fn) {
    // Zero records is a success even without a view, so a chain of no nodes passes through the
    // helpers built on this walk.
    if (n == 0) return true;
    kesu_hal_job_set_t *s = view;
    kesu_config_virt_addr_info_t *rec = view ? view->virt_addrs : nullptr;
    for (uint32_t i = 0; i < n; i++) {
        // By the time this returns false, fn has already run on the records before the gap. A
        // caller that writes therefore walks once just to check, and writes in a second walk.
        if (rec == nullptr) return false;
        fn(rec);
        // The step to the next record is taken only while another one is wanted. With n = 3 it
        // advances twice, so a chain that ends exactly at the third record does not count as too
        // short.
        if (i + 1 < n && kesu_hal_advance_virt_addr_legacy(&s, &rec) != HAL_SUCCESS) return false;
    }
    return true;
}

// All five dims are compared whatever ndim says, so entries beyond ndim have to match too. Neither
// pointer may be null; callers check that first.
bool same_shape(const kesu_hal_tensor_t *a, const kesu_hal_tensor_t *b) {
    if (a->ndim != b->ndim) return false;
    for (int i = 0; i < 5; i++)
        if (a->dims[i] != b->dims[i]) return false;
    return true;
}

bool is_scalar(const kesu_hal_tensor_t *t) { return t != nullptr && t->num_elems == 1; }

uint32_t bits_of(const kesu_hal_tensor_t *t) { return get_hal_data_type_bit_width(t->data_type); }

// Refusals of the element-wise layer entries.
bool elemop_refused(const kesu_hal_super_op *d, uint32_t type) {
    const kesu_hal_tensor_t *in = d->layer.in_tensor, *w = d->layer.weight_tensor, *out = d->layer.out_tensor;
    // This has to come first: the checks below read through these pointers.
    if (in == nullptr || out == nullptr || w == nullptr) return true;
    if (in->data_type > 15 || w->data_type > 15) return true;
    if (type == KESU_HAL_MUL_SUPER) {
        // A MUL is judged by operand and output width, the quantize flag and cu_shift together.
        // For example 8x8 bits into 8 without quantization passes with a shift of 0 or 7 and is
        // refused with 3, while 8x8 into 16 with quantization passes with 0 alone. Width
        // combinations not listed here are not refused.
        const uint32_t a = bits_of(in), b = bits_of(w), o = bits_of(out), cu = d->layer.cu_shift;
        const bool q = d->pp_flags.quantize_on;
        if (a == 8 && b == 8 && o == 8 && !q && cu != 0 && cu != 7) return true;
        if (a == 8 && b == 8 && o == 16 && q && cu != 0) return true;
        if (a == 16 && b == 8 && o == 16 && !q && cu != 0 && cu != 7) return true;
        if (a == 16 && b == 16 && o == 32 && q && cu != 0) return true;
    }
    if (type == KESU_HAL_SUB_SUPER) {
        // For SUB a scalar in_tensor is accepted only beside another scalar. A scalar weight next
        // to a larger input is accepted only if its data type is below 8. Two scalars pass both
        // tests.
        if (is_scalar(in) && !is_scalar(w)) return true;
        if (is_scalar(w) && w->data_type >= 8 && !is_scalar(in)) return true;
    }
    return false;
}

// A node decodes streams only on its first operand: a compressed weight beside
// a plain input of its shape goes first where the operation commutes (every
// element-wise type but SUB, which reaches here already in node order).
bool compressed_goes_first(const kesu_hal_super_op *d, KESU_HAL_LAYER_TYPE type) {
    const kesu_hal_tensor_t *in = d->layer.in_tensor, *w = d->layer.weight_tensor;
    return type != KESU_HAL_SUB_SUPER && in != nullptr && w != nullptr && w->flags.compression_en &&
           !in->flags.compression_en && same_shape(in, w);
}

// The description with its operands in node order and a constant scalar second
// operand rewritten in place; restore() puts everything back.
struct OrderedOperands {
    kesu_hal_super_op *d;
    KESU_HAL_LAYER_TYPE type;
    kesu_hal_tensor_t *orig_in, *orig_wgt;
    kesu_hal_tensor_t *scalar = nullptr;
    kesu_hal_tensor_t saved{};
    bool exchanged = false;

    // The caller's pointers are kept from before any exchange, so apply() can pick the coming
    // second operand while the description is still in the caller's order.
    OrderedOperands(kesu_hal_super_op *desc, KESU_HAL_LAYER_TYPE t)
        : d(desc), type(t), orig_in(desc->layer.in_tensor), orig_wgt(desc->layer.weight_tensor) {}

    HAL_RESULT apply() {
        // Both tests read the caller's order, so they must run before the swap. For an input of
        // 1x1x1x8 with weight and output of 1x4x4x8, assign_tensors() is true: the weight goes
        // first and the broadcast input second.
        exchanged = assign_tensors(d) || compressed_goes_first(d, type);
        kesu_hal_tensor_t *second = exchanged ? orig_in : orig_wgt;
        if (is_scalar(second)) {
            // The whole tensor is saved, not just its data pointer, because set_scalar_tensor() is
            // called with the same tensor as source and destination and rewrites its type, flags,
            // dims and data together.
            saved = *second;
            const HAL_RESULT r = set_scalar_tensor(second, second);
            if (r != HAL_SUCCESS) return r;
            scalar = second;
        }
        if (exchanged) exchange_elemwise_operands(d);
        return HAL_SUCCESS;
    }
    void restore() {
        if (scalar) *scalar = saved;
        if (exchanged) exchange_elemwise_operands(d);
    }
};

// The node's request. A SUB layer reaches the entries with its operands
// exchanged (the node subtracts its first operand from its second); when the
// order was put back to keep a broadcast operand second, the node negates that
// operand instead, so that it still computes input minus weight.
elemwise_op make_request(kesu_hal_super_op *d, KESU_HAL_LAYER_TYPE type, bool exchanged) {
    elemwise_op rec{};
    rec.p_op = d;
    // With input 5 and weight 3, a SUB normally arrives as first = 3, second = 5, and the node
    // gives 5 - 3 = 2. If the order was put back, first = 5 and second = 3, and negating the
    // second gives 2 again.
    rec.negate_second = type == KESU_HAL_SUB_SUPER && exchanged;
    kesu_hal_core_type t = KESU_CORE_SMALL;
    // A failed lookup is not an error here: core_type then keeps the value that rec{} gave it, and
    // t is not used.
    if (kesu_hal_get_core_type(d->layer.flags.core_affinity_type, d->layer.flags.core_selection, &t) == HAL_SUCCESS)
        rec.core_type = t;
    return rec;
}

HAL_RESULT no_builder(uint32_t type) {
    kesu_hal_err("element-wise layer %d: no element-wise configurator", (int)type);
    return HAL_UNSUPPORTED_LAYER;
}

}  // namespace

// ---- Re-basing -------------------------------------------------------------------------------------

// The bytes a node reaches in memory from the address of one of its accesses
// (at least the byte at the address): the operand rules of its configuration,
// or the size its record holds where the rules do not cover the node.
static uint64_t node_reach(const kesu_config_virt_addr_info_t *rec, const Kesu_HW_Config_V6 *prev, uint32_t buf) {
    // The spans depend on the configuration of the preceding node as well as on the node's own, so
    // callers pass prev along, or null for the first node.
    kesu_hal_buf_span s{};
    uint64_t reach = 0;
    if (rec->config_ptr != nullptr && kesu_hal_node_mem_spans(rec->config_ptr, prev, &s) == ::HAL_SUCCESS)
        reach = s.span[buf];
    else reach = buf == KESU_HAL_BUF_IN ? rec->inputSize : buf == KESU_HAL_BUF_WGT ? rec->weightSize : rec->outputSize;
    // A reach of 0 would let an address pass without any byte being tested, so at least one byte
    // is counted.
    return reach > 0 ? reach : 1;
}

bool kesu_hal_node_access_fits(const kesu_config_virt_addr_info_t *rec, const Kesu_HW_Config_V6 *prev, uint32_t buf,
                               uint64_t addr) {
    // Address 0 stands for no buffer, and an operand the configuration does not use is not
    // accessed, so both count as fitting. A record without a configuration is still tested, with
    // the size it holds.
    if (addr == 0 || (rec->config_ptr != nullptr && !kesu_hal_node_has_buf(rec->config_ptr, buf))) return true;
    // An input the node takes from the core's loop-back is not read from memory.
    if (buf == KESU_HAL_BUF_IN && kesu_hal_node_input_looped_back(prev)) return true;
    // The address is 64 bits wide so that an end past 4 GB shows instead of wrapping. An access at
    // 0xFFFFFFF0 that reaches 0x20 bytes ends at 0x100000010 and does not fit.
    return fits_core_space(addr, node_reach(rec, prev, buf));
}

HAL_RESULT kesu_hal_node_io_fits(const kesu_config_virt_addr_info_t *rec, const Kesu_HW_Config_V6 *prev, uint64_t in,
                                 uint64_t out, const char *who) {
    // The addresses come as arguments and not from the record, so a placement can be tested before
    // it is written. The weight is not judged here.
    KESU_HAL_ENSURE(kesu_hal_node_access_fits(rec, prev, KESU_HAL_BUF_IN, in) &&
                        kesu_hal_node_access_fits(rec, prev, KESU_HAL_BUF_OUT, out),
                    HAL_MEMORY_BOUND_ERROR,
                    "ERR %s: a node at input 0x%llx, output 0x%llx reaches past the 4 GB the cores address; buffers "
                    "not bound",
                    who, (unsigned long long)in, (unsigned long long)out);
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_nodes_fit_core_space(kesu_hal_job_set_t *view, uint32_t n, const char *who) {
    static const char *const kName[3] = {"input", "weight", "output"};
    // UINT32_MAX in bad means no failure so far. Once it is set, later records are still walked
    // but no longer tested, so the message names the first access that fails.
    uint32_t bad = UINT32_MAX, node = 0;
    uint64_t end = 0;
    const Kesu_HW_Config_V6 *prev = nullptr;
    walk_records(view, n, [&](kesu_config_virt_addr_info_t *r) {
        const uint32_t addr[3] = {r->inputAddr, r->weightAddr, r->outputAddr};
        for (uint32_t b = 0; b < 3 && bad == UINT32_MAX; b++) {
            if (!kesu_hal_node_access_fits(r, prev, b, addr[b]))
                bad = b, end = (uint64_t)addr[b] + node_reach(r, prev, b);
        }
        // Counts the records that passed, which makes it the index of the failing one: if records
        // 0 and 1 fit and the next does not, node stays at 2.
        if (bad == UINT32_MAX) node++;
        // Updated on each record, after its test, so that every node is judged for loop-back
        // against the node directly before it.
        prev = r->config_ptr;
    });
    KESU_HAL_ENSURE(bad == UINT32_MAX, HAL_MEMORY_BOUND_ERROR,
                    "ERR %s: node %u's %s ends at 0x%llx, past the 4 GB the cores address; buffers not bound", who,
                    node, kName[bad], (unsigned long long)end);
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_elemwise_reinit(uint32_t in1, uint32_t in2, uint32_t out, uint16_t num_nodes,
                                    kesu_hal_job_set_t *view) {
    if (num_nodes == 0) return HAL_SUCCESS;
    const kesu_config_virt_addr_info_t *first = view ? view->virt_addrs : nullptr;
    KESU_HAL_ENSURE(first != nullptr, HAL_FAIL, "kesu_hal_elemwise_reinit(): Failed to update all the virt_addrs");
    // An address of 0 means this side stays, giving a delta of 0. Deltas are signed and 64 bits
    // wide, so a chain can also move down. With records at 0x1000 and 0x1400 and in1 = 0x3000, the
    // delta is 0x2000 and they go to 0x3000 and 0x3400. They must be taken before the writing
    // walk, which changes the first record.
    const int64_t d_in = in1 != 0 ? (int64_t)in1 - first->inputAddr : 0;
    const int64_t d_wgt = in2 != 0 ? (int64_t)in2 - first->weightAddr : 0;
    const int64_t d_out = out != 0 ? (int64_t)out - first->outputAddr : 0;
    // Every record is checked before any moves: a chain either moves as a
    // whole or stays where it was.
    bool fits = true;
    const bool done = walk_records(view, num_nodes, [&](kesu_config_virt_addr_info_t *r) {
        uint32_t v = 0;
        // A node whose second operand is a scalar has no weight buffer that moves with the chain,
        // so its weightAddr is neither tested nor changed.
        const bool wgt = in2 != 0 && !hw_cfg_is_elemwise_wgt_scalar(r->config_ptr);
        // Only the verdict of moved_addr() is wanted; v is thrown away. Once one record fails,
        // fits stays false for the rest of the walk.
        fits = fits && moved_addr(r->inputAddr, d_in, &v) && (!wgt || moved_addr(r->weightAddr, d_wgt, &v)) &&
               moved_addr(r->outputAddr, d_out, &v);
    });
    KESU_HAL_ENSURE(done, HAL_FAIL, "kesu_hal_elemwise_reinit(): Failed to update all the virt_addrs");
    KESU_HAL_ENSURE(fits, HAL_MEMORY_BOUND_ERROR,
                    "ERR kesu_hal_elemwise_reinit(): a node would lie past the 4 GB the cores address; not moved");
    // Repeats the walk that has just succeeded over the same records, so its result needs no
    // check.
    walk_records(view, num_nodes, [&](kesu_config_virt_addr_info_t *r) {
        r->inputAddr = (uint32_t)((int64_t)r->inputAddr + d_in);
        // This condition must stay the same as the one in the checking walk, or a weight address
        // would be written that was never tested.
        if (in2 != 0 && !hw_cfg_is_elemwise_wgt_scalar(r->config_ptr))
            r->weightAddr = (uint32_t)((int64_t)r->weightAddr + d_wgt);
        r->outputAddr = (uint32_t)((int64_t)r->outputAddr + d_out);
    });
    return HAL_SUCCESS;
}

namespace {

// Moves one address field of `n` records by `delta`, all or none.
HAL_RESULT move_gemm_field(uint16_t n, kesu_hal_job_set_t *view, uint32_t kesu_config_virt_addr_info_t::*field,
                           int64_t delta, const char *who) {
    // The member pointer lets one routine serve the input, weight and output addresses. A chain
    // that is too short or a record that does not fit is found in the first walk, before anything
    // is written.
    bool fits = true;
    uint32_t v = 0;
    if (!walk_records(view, n, [&](kesu_config_virt_addr_info_t *r) { fits = fits && moved_addr(r->*field, delta, &v); })) {
        kesu_hal_err("%s: Failed to update all the virt_addrs", who);
        return HAL_FAIL;
    }
    KESU_HAL_ENSURE(fits, HAL_MEMORY_BOUND_ERROR, "ERR %s: a node would lie past the 4 GB the cores address; not moved",
                    who);
    walk_records(view, n, [&](kesu_config_virt_addr_info_t *r) { r->*field = (uint32_t)((int64_t)(r->*field) + delta); });
    return HAL_SUCCESS;
}

}  // namespace

HAL_RESULT hal_gemm_update_io_buffers(uint16_t num_nodes, uint32_t in, uint32_t out, kesu_hal_job_set_t *view) {
    if (num_nodes == 0) return HAL_SUCCESS;
    static const char kWho[] = "hal_gemm_update_io_buffers()";
    const kesu_config_virt_addr_info_t *first = view ? view->virt_addrs : nullptr;
    if (first == nullptr) {
        kesu_hal_err("%s: Failed to update all the virt_addrs", kWho);
        return HAL_FAIL;
    }
    // Unlike in kesu_hal_elemwise_reinit(), 0 is not a request to keep a side: it is taken as the
    // new address. For a side that stays, the caller passes the first record's current address,
    // which gives a delta of 0.
    const int64_t d_in = (int64_t)in - first->inputAddr, d_out = (int64_t)out - first->outputAddr;
    // Both fields are judged before either moves.
    bool fits = true;
    uint32_t v = 0;
    // move_gemm_field() is all or none for one field only. Without this joint test the input could
    // move and the output then be refused. A chain that is too short is reported by the first move
    // below, before it writes.
    walk_records(view, num_nodes, [&](kesu_config_virt_addr_info_t *r) {
        fits = fits && moved_addr(r->inputAddr, d_in, &v) && moved_addr(r->outputAddr, d_out, &v);
    });
    KESU_HAL_ENSURE(fits, HAL_MEMORY_BOUND_ERROR, "ERR %s: a node would lie past the 4 GB the cores address; not moved",
                    kWho);
    HAL_RESULT r = move_gemm_field(num_nodes, view, &kesu_config_virt_addr_info_t::inputAddr, d_in, kWho);
    if (r == HAL_SUCCESS) r = move_gemm_field(num_nodes, view, &kesu_config_virt_addr_info_t::outputAddr, d_out, kWho);
    return r;
}

HAL_RESULT hal_gemm_update_wgt_buffers(uint16_t num_nodes, uint32_t wgt, kesu_hal_job_set_t *view) {
    if (num_nodes == 0) return HAL_SUCCESS;
    const kesu_config_virt_addr_info_t *first = view ? view->virt_addrs : nullptr;
    if (first == nullptr) {
        kesu_hal_err("hal_gemm_update_wgt_buffers(): Failed to update all the virt_addrs");
        return HAL_FAIL;
    }
    // Taking the distance from the first record keeps the spacing of tiled weights: first at
    // 0x2000, second at 0x2800, wgt = 0x5000 gives 0x5000 and 0x5800.
    return move_gemm_field(num_nodes, view, &kesu_config_virt_addr_info_t::weightAddr, (int64_t)wgt - first->weightAddr,
                           "hal_gemm_update_wgt_buffers()");
}

HAL_RESULT hal_gemm_update_buffers(uint16_t num_nodes, uint32_t in, uint32_t wgt, uint32_t out,
                                   kesu_hal_job_set_t *view) {
    const kesu_config_virt_addr_info_t *first = view ? view->virt_addrs : nullptr;
    // Weights already in place are not walked at all. A missing first record is left to the input
    // and output update, which reports it, or returns success when there are no nodes.
    if (first != nullptr && wgt != first->weightAddr && hal_gemm_update_wgt_buffers(num_nodes, wgt, view) != HAL_SUCCESS)
        return HAL_FAIL;
    return hal_gemm_update_io_buffers(num_nodes, in, out, view);
}

// ---- Element-wise layer entries ----------------------------------------------------------------

bool assign_tensors(const kesu_hal_super_op *op) {
    const kesu_hal_tensor_t *in = op->layer.in_tensor, *w = op->layer.weight_tensor, *out = op->layer.out_tensor;
    if (in == nullptr || w == nullptr || out == nullptr) return false;
    // True only when the weight has the output's shape and the input does not, as with a broadcast
    // input. If both match or neither does, the caller's order stands.
    return !same_shape(in, out) && same_shape(w, out);
}

// This is its own inverse: a second call puts the description back. The strides and skips have to
// travel with their tensors, or each operand would be read with the other's layout.
void exchange_elemwise_operands(kesu_hal_super_op *op) {
    std::swap(op->layer.in_tensor, op->layer.weight_tensor);
    kesu_hal_roi_info_t &r = op->roi;
    std::swap(r.row_stride_in, r.row_stride_wgt);
    std::swap(r.front_skip_in_bytes, r.front_skip_wgt_bytes);
    std::swap(r.back_skip_in_bytes, r.back_skip_wgt_bytes);
}

HAL_RESULT set_scalar_tensor(kesu_hal_tensor_t *tensor, kesu_hal_tensor_t *dest) {
    if (tensor == nullptr || dest == nullptr) return HAL_FAIL;
    // Only a constant goes into the node; an activation changes between runs.
    KESU_HAL_ENSURE(!tensor->flags.non_const, HAL_UNSUPPORTED_PARAMETER,
                    "set_scalar_tensor(): a scalar operand that is not a constant cannot be embedded");
    const uint64_t bytes = kesu_hal_tensor_bytes(tensor);
    KESU_HAL_ENSURE(tensor->data != nullptr && bytes != 0 && bytes <= 4, HAL_FAIL,
                    "set_scalar_tensor(): scalar operand without a value of at most 4 bytes");
    // Starts at zero so that the bytes a narrow scalar does not fill are 0. On a little-endian
    // core the 2-byte value 0x3C00 becomes 0x00003C00.
    uint32_t value = 0;
    std::memcpy(&value, tensor->data, (size_t)bytes);
    const uint32_t one = 1;
    // The copy is needed because dest may be the same tensor, whose fields are overwritten by the
    // call that still takes its type and cache settings from here.
    const kesu_hal_tensor_t old = *tensor;
    // The value itself is stored in the data pointer. Afterwards dest->data is no address and must
    // not be read through, nor may the tensor be passed to this function again in that state.
    return kesu_hal_update_tensor(dest, 1, old.data_type, kesu_hal_tensor_flags{}, &one,
                                  reinterpret_cast<void *>((uintptr_t)value), old.cache_op_hints_set, old.cache_op_flush,
                                  old.cache_op_invalidate, old.tensor_mem_type, old.is_model_io, old.use_ubuf_sb);
}

HAL_RESULT kesu_hal_elemop_get_req(kesu_hal_super_op *desc, kesu_hal_op_req *req, KESU_HAL_LAYER_TYPE type) {
    if (desc == nullptr || req == nullptr) return HAL_FAIL;
    // Judged on the description as the caller gave it, before the operands are ordered or a scalar
    // is rewritten.
    KESU_HAL_ENSURE(!elemop_refused(desc, type), HAL_FAIL, "kesu_hal_elemop_get_req(): element-wise layer %d refused",
                    (int)type);
    const kesu_hal_sub_builders &b = kesu_hal_legacy_dispatch()->sub;
    if (b.elemwise_get_req == nullptr) return no_builder(type);
    OrderedOperands ops(desc, type);
    HAL_RESULT r = ops.apply();
    if (r == HAL_SUCCESS) {
        // The builder fills a request of its own, so one that fails adds nothing to req. On
        // success the sizes are added to what req already holds, so that several layers can be
        // summed in one request.
        kesu_hal_op_req local{};
        local.alloc_coproc_mem = req->alloc_coproc_mem;
        // Must follow apply(), which decides exchanged and puts the operands in the order the
        // request describes.
        elemwise_op rec = make_request(desc, type, ops.exchanged);
        r = b.elemwise_get_req(&rec, &local, type, 0);
        if (r == HAL_SUCCESS) {
            req->init_scratch_mem_size += local.init_scratch_mem_size;
            req->static_mem_size += local.static_mem_size;
            req->cfg_mem_size += local.cfg_mem_size;
            req->coproc_mem_size += local.coproc_mem_size;
            // Each layer's scratch is rounded up to 16 bytes before it is added, which keeps the
            // running sum a multiple of 16 if it started as one: 100 becomes 115 / 16 * 16 = 112,
            // and 0 stays 0.
            req->process_scratch_size += (local.process_scratch_size + 15u) / 16u * 16u;
        }
    }
    ops.restore();
    return r;
}

HAL_RESULT kesu_hal_elemop_init(kesu_hal_cfg *op, kesu_hal_super_op *desc, void *static_mem, kesu_hal_op_req *req,
                                KESU_HAL_LAYER_TYPE type, kesu_hal_op_kesu_info *kesu_info) {
    // The sizing call comes first: the refusals are checked in kesu_hal_elemop_get_req() and not
    // repeated here.
    if (op == nullptr || desc == nullptr || static_mem == nullptr || req == nullptr) return HAL_FAIL;
    const kesu_hal_sub_builders &b = kesu_hal_legacy_dispatch()->sub;
    if (b.elemwise_init == nullptr) return no_builder(type);
    Kesu_HAL_SimpleMemMgr cfg_smm, coproc_smm, rec_smm;
    HAL_RESULT r = kesu_hal_static_mem_regions(static_mem, req, &cfg_smm, &coproc_smm, &rec_smm);
    if (r != HAL_SUCCESS) return r;
    OrderedOperands ops(desc, type);
    // The order is worked out afresh from the description, so the description must not change
    // between sizing and init, or the node could be built for another order than the one it was
    // sized for.
    r = ops.apply();
    if (r == HAL_SUCCESS) {
        elemwise_op rec = make_request(desc, type, ops.exchanged);
        // The builder takes the record region first, then configuration and coprocessor memory,
        // which is not the order in which the regions were obtained above.
        r = b.elemwise_init(op, type, &rec, &rec_smm, &cfg_smm, &coproc_smm, req, nullptr, 0, kesu_info);
        // Completion and re-binding take the caller's operands in this order.
        if (r == HAL_SUCCESS && op->op_list != nullptr) op->op_list->operands_exchanged = ops.exchanged;
    }
    ops.restore();
    return r;
}

HAL_RESULT kesu_hal_elemop_init_complete(kesu_hal_cfg *op, kesu_hal_super_op *desc, kesu_hal_op_req *) {
    if (op == nullptr || desc == nullptr || op->op_list == nullptr) return HAL_FAIL;
    void *in = desc->layer.in_tensor ? desc->layer.in_tensor->data : nullptr;
    void *wgt = desc->layer.weight_tensor ? desc->layer.weight_tensor->data : nullptr;
    void *out = desc->layer.out_tensor ? desc->layer.out_tensor->data : nullptr;
    // A constant scalar lives in the node: it has no buffer to bind.
    if (is_scalar(desc->layer.weight_tensor) || is_scalar(desc->layer.in_tensor)) {
        // The flag stored at init tells which of the caller's tensors became the node's second
        // operand. Only that one is embedded; if both are scalars, the first operand keeps its
        // buffer.
        const bool second_is_in = op->op_list->operands_exchanged;
        if (is_scalar(second_is_in ? desc->layer.in_tensor : desc->layer.weight_tensor)) {
            if (second_is_in) in = nullptr;
            else wgt = nullptr;
        }
    }
    kesu_hal_update_in_out_buffers bufs{};
    // A count of 0 makes the binding below leave that address alone. The lists point at locals, so
    // they are valid only during the call.
    bufs.num_in_bufs = in ? 1 : 0;
    bufs.num_wgt_bufs = wgt ? 1 : 0;
    bufs.num_out_bufs = 1;
    bufs.in_tensor_data_buf = &in;
    bufs.wgt_tensor_data_buf = &wgt;
    bufs.out_tensor_data_buf = &out;
    return kesu_hal_elem_update_io_buffer(op->op_list, op->job_set, &bufs);
}

HAL_RESULT kesu_hal_elem_update_io_buffer(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                                          kesu_hal_update_in_out_buffers *bufs) {
    if (entry == nullptr || view == nullptr || bufs == nullptr) return HAL_FAIL;
    // The caller's input and weight, in the order the nodes take them.
    const bool x = entry->operands_exchanged;
    const uint8_t n_first = x ? bufs->num_wgt_bufs : bufs->num_in_bufs;
    void **first = x ? bufs->wgt_tensor_data_buf : bufs->in_tensor_data_buf;
    const uint8_t n_second = x ? bufs->num_in_bufs : bufs->num_wgt_bufs;
    void **second = x ? bufs->in_tensor_data_buf : bufs->wgt_tensor_data_buf;
    bool changed = false;
    // A count of 0 or a missing list keeps the entry's address. A list whose first buffer is null
    // sets it to 0, which the re-basing then takes as a side to leave where it is.
    auto take = [&](uint8_t count, void **list, uint32_t *field) {
        if (count == 0 || list == nullptr) return HAL_SUCCESS;
        uint32_t a = 0;
        if (list[0] != nullptr && addr32(list[0], &a) != HAL_SUCCESS) return HAL_FAIL;
        if (a != *field) {
            *field = a;
            changed = true;
        }
        return HAL_SUCCESS;
    };
    if (take(n_first, first, &entry->in_tensor_data) != HAL_SUCCESS ||
        take(n_second, second, &entry->wgt_tensor_data) != HAL_SUCCESS ||
        take(bufs->num_out_bufs, bufs->out_tensor_data_buf, &entry->out_tensor_data) != HAL_SUCCESS)
        return HAL_FAIL;
    // With the same addresses as before there is nothing to move, and the node records are not
    // touched.
    if (!changed) return HAL_SUCCESS;
    const auto *ctx = static_cast<const kesu_hal_elemop_ctx_t *>(entry->op_info);
    KESU_HAL_ENSURE(ctx != nullptr || is_hw_set(view), HAL_HW_SPEC_VIOLATION, "ERROR: job list type is not HW");
    // The layer's own context gives the node count when there is one. Otherwise it is counted from
    // the entry without the clearing job, whose record does not belong to the tiled chain.
    const uint32_t n = ctx ? ctx->num_jobs_list[0].num_hw_jobs : kesu_hal_get_num_jobs_wo_sb_clean_job(entry);
    // All three addresses are passed even if one changed; a side whose first record is already at
    // its address gets a delta of 0.
    return kesu_hal_elemwise_reinit(entry->in_tensor_data, entry->wgt_tensor_data, entry->out_tensor_data,
                                    (uint16_t)n, view);
}

HAL_RESULT kesu_hal_elemop_reinit(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *view,
                                  kesu_hal_reinit_type kind, void *arg) {
    // A reset is reported as a failure, while other kinds that carry no buffers succeed without
    // doing anything.
    if (kind == NPU_HAL_UPDATE_RESET_OP) return HAL_FAIL;
    if (kind != NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS) return HAL_SUCCESS;
    auto *bufs = static_cast<kesu_hal_update_in_out_buffers *>(arg);
    if (bufs == nullptr || entry == nullptr) return HAL_FAIL;
    KESU_HAL_ENSURE(bufs->num_in_bufs <= 1 && bufs->num_wgt_bufs <= 1 && bufs->num_out_bufs <= 1, HAL_FAIL,
                    "kesu_hal_elemop_reinit(): one input, weight and output buffer at most");
    // Buffers not given (or given as none) keep their addresses.
    kesu_hal_update_in_out_buffers local = *bufs;
    auto keep_if_none = [](uint8_t *count, void **list) {
        // Without this, a null first buffer would reach the binding with a count of 1 and replace
        // the entry's address by 0.
        if (*count != 0 && (list == nullptr || list[0] == nullptr)) *count = 0;
    };
    keep_if_none(&local.num_in_bufs, local.in_tensor_data_buf);
    keep_if_none(&local.num_wgt_bufs, local.wgt_tensor_data_buf);
    keep_if_none(&local.num_out_bufs, local.out_tensor_data_buf);
    return kesu_hal_elem_update_io_buffer(entry, view, &local);
}

}  // namespace hal_legacy
