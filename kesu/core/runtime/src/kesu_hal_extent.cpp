// Buffer extents of the offline path's ops: matrix nodes are checked against
// the shape the op's record gives (N, M, K, batches), and every op whose nodes
// the span rules (kesu_hal_node_spans.h) cover keeps how far it reaches into
// each buffer bound to it.
//
// A node configuration comes from the model file: a row count, a column count
// or a stride that the record does not allow would make the accelerator read
// or write past the op's tensors. A node the span rules do not cover (a
// scaling node of a mode above 1) leaves its op's extents unknown, and binding
// refuses the op.
#include <algorithm>
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hal_op.h"
#include "kesu_hal_process.h"
#include "kesu_hal_recurrent.h"
#include "kesu_hal_walk.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"
#include "kesu_hw_rows.h"

namespace {

constexpr uint32_t kNumNodeTypes = 20;  // node operation types 0 .. 19
constexpr uint32_t kMaxOpsOfAJob = 65535;  // ops a linked job holds at most (as the commit walks them)

const char *const kBufName[KESU_HAL_NUM_BUFS] = {"input", "weight", "output", "bias", "post-processing"};

uint64_t bits_to_bytes(uint64_t samples, uint64_t bits) { return (samples * bits + 7) / 8; }

// Activation rows (window reads may overlap) and weight rows (the core's
// footprint rule) of `rows` rows of `row` bytes, `stride` apart.
uint64_t rows_span(uint64_t rows, uint64_t row, uint64_t stride) { return kesu_hw_act_rows_span(rows, row, stride); }
uint64_t wgt_rows_span(uint64_t rows, uint64_t row, uint64_t stride) { return kesu_hw_rows_span(rows, row, stride); }

uint64_t node_offset(const kesu_config_virt_addr_info_t *n, uint32_t b) {
    switch (b) {
    case KESU_HAL_BUF_IN: return n->inputAddr;
    case KESU_HAL_BUF_WGT: return n->weightAddr;
    case KESU_HAL_BUF_OUT: return n->outputAddr;
    case KESU_HAL_BUF_BIAS: return n->biasAddr;
    default: return n->batchNormParamAddr;
    }
}

// The op's tensors as the record describes them, laid out with the first
// node's row strides and widths.
void gemm_record_extents(const kesu_hal_gemm_op_metadata *m, const Kesu_HW_Config_V6 *first, uint64_t ext[]) {
    const uint64_t in_rows = (uint64_t)m->N * std::max<uint32_t>(m->B, 1);
    const uint64_t drop = kesu_hal_node_in_samples(first) > hw_cfg_get_K(first) ? 2 : 1;
    ext[KESU_HAL_BUF_IN] = rows_span(in_rows, bits_to_bytes(drop * m->K, hw_cfg_get_in_bw(first)),
                                     hw_cfg_get_in_row_stride(first));
    // Weights: B_wgt batches of M rows; with interleaved weights whole groups
    // of rows. The builder's tile table states the bytes it laid out.
    const uint64_t w = hw_cfg_get_wgt_bw(first), wrow = bits_to_bytes(m->K, w);
    const uint64_t wstride = hw_cfg_get_wgt_row_stride(first);
    uint64_t wgt = 0;
    if (hw_cfg_is_weight_interleave_en(first)) {
        const uint64_t G = w <= 4 ? 16 : 8;
        wgt = (uint64_t)m->B_wgt * ((m->M + G - 1) / G) * std::max(G * wrow, wstride * 8);
    } else {
        wgt = wgt_rows_span((uint64_t)m->M * m->B_wgt, wrow, wstride);
    }
    const auto *tiles = reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(m) + sizeof(*m));
    uint64_t tiled = 0;
    for (uint32_t i = 0; i < m->num_wgt_tiles; i++) tiled += tiles[i];
    ext[KESU_HAL_BUF_WGT] = std::max(wgt, tiled);
    const bool trans = ((m->flags >> 2) & 1u) != 0;
    const uint64_t batches = std::max<uint32_t>(m->B, 1);
    const uint64_t out_rows = (trans ? (uint64_t)m->M : m->N) * batches, out_samples = trans ? m->N : m->M;
    ext[KESU_HAL_BUF_OUT] = rows_span(out_rows, bits_to_bytes(out_samples, hw_cfg_get_out_bw(first)),
                                      hw_cfg_get_out_row_stride(first));
    // Split type 0 moves the bias and post-processing offsets on from batch to batch.
    const uint64_t sets = (m->flags & 3u) == 0 ? std::max<uint32_t>(m->B, m->B_wgt) : 1;
    ext[KESU_HAL_BUF_BIAS] = ext[KESU_HAL_BUF_PP] = 4ull * m->M * std::max<uint64_t>(sets, 1);
}

void elemwise_record_extents(const kesu_hal_elemwise_op_metadata *m, const Kesu_HW_Config_V6 *first, uint64_t ext[]) {
    const uint64_t rows = (uint64_t)m->N * std::max<uint32_t>(m->B, 1), K = m->K;
    const uint64_t in_stride = hw_cfg_get_in_row_stride(first);
    ext[KESU_HAL_BUF_IN] = rows_span(rows, bits_to_bytes(K, hw_cfg_get_in_bw(first)), in_stride);
    // Rows read as compressed streams take the core's footprint of them.
    if (kesu_cfg_field_get_bits(first, KESU_CFG_act_decmprs_en) != 0)
        ext[KESU_HAL_BUF_IN] =
            kesu_hw_elemwise_compressed_span(ext[KESU_HAL_BUF_IN], rows, in_stride, K * hw_cfg_get_in_bw(first) / 8,
                                             kesu_cfg_field_get_bits(first, KESU_CFG_packed_row_rd) != 0);
    const uint64_t w = hw_cfg_get_wgt_bw(first);
    ext[KESU_HAL_BUF_WGT] = std::max({wgt_rows_span(rows, bits_to_bytes(K, w), hw_cfg_get_wgt_row_stride(first)),
                                      bits_to_bytes(rows, w), bits_to_bytes(K, w)});
    const uint64_t row = bits_to_bytes(K, hw_cfg_get_out_bw(first)), stride = hw_cfg_get_out_row_stride(first);
    ext[KESU_HAL_BUF_OUT] = rows_span(rows, row, stride);
    // Rows written as compressed streams take the core's footprint of them,
    // and at least the room their largest streams may need.
    if (kesu_cfg_field_get_bits(first, KESU_CFG_out_cmprs_en) != 0 && kesu_hal_node_stores_output(first)) {
        const bool packed = kesu_cfg_field_get_bits(first, KESU_CFG_packed_row_wr) != 0;
        ext[KESU_HAL_BUF_OUT] = std::max(
            kesu_hw_elemwise_compressed_span(ext[KESU_HAL_BUF_OUT], rows, stride, K * hw_cfg_get_out_bw(first) / 8, packed),
            kesu_hw_bfmc_rows_room(rows, row, stride, packed));
    }
    ext[KESU_HAL_BUF_BIAS] = ext[KESU_HAL_BUF_PP] = 4 * K;
}

}  // namespace

HAL_RESULT kesu_hal_check_node_extents(kesu_hal_job_set_t *job_set, uint32_t num_nodes, uint16_t record_id,
                                       const void *record) {
    if (job_set == nullptr || job_set->virt_addrs == nullptr || record == nullptr) return HAL_FAIL;
    const Kesu_HW_Config_V6 *first = job_set->virt_addrs->config_ptr;
    uint64_t ext[KESU_HAL_NUM_BUFS] = {};
    uint64_t max_n = 0, max_m = 0, max_k = 0;
    if (record_id == GEMM_METADATA_V0) {
        const auto *m = static_cast<const kesu_hal_gemm_op_metadata *>(record);
        gemm_record_extents(m, first, ext);
        max_n = m->N, max_m = m->M, max_k = m->K;
    } else if (record_id == ELEMWISE_METADATA_V0) {
        const auto *m = static_cast<const kesu_hal_elemwise_op_metadata *>(record);
        elemwise_record_extents(m, first, ext);
        max_n = m->N, max_m = UINT64_MAX, max_k = m->K;
    } else {
        return HAL_SUCCESS;
    }
    uint32_t idx = 0;
    for (kesu_hal_node_cursor cur(job_set, num_nodes); !cur.done(); cur.next(), idx++) {
        const Kesu_HW_Config_V6 *cfg = cur.cfg();
        // A type the core has no operator for fails there before any
        // transfer: nothing to bound.
        if (hw_cfg_get_op_type(cfg) >= kNumNodeTypes) continue;
        kesu_hal_buf_span s;
        KESU_HAL_ENSURE(kesu_hal_node_is_matrix(cfg) && kesu_hal_node_spans(cfg, &s) == HAL_SUCCESS,
                        HAL_UNSUPPORTED_PARAMETER, "Node %u of type %u does not belong to a matrix op", idx,
                        hw_cfg_get_op_type(cfg));
        const uint64_t n = hw_cfg_get_N(cfg), k = hw_cfg_get_K(cfg);
        const uint64_t m = kesu_hal_node_weight_rows(cfg);
        KESU_HAL_ENSURE(record_id != ELEMWISE_METADATA_V0 || (n <= max_n && k <= max_k), HAL_UNSUPPORTED_PARAMETER,
                        "Node %u covers N %llu, K %llu, beyond the op's N %llu, K %llu", idx, (unsigned long long)n,
                        (unsigned long long)k, (unsigned long long)max_n, (unsigned long long)max_k);
        KESU_HAL_ENSURE(n <= max_n && k <= max_k && m <= max_m, HAL_UNSUPPORTED_PARAMETER,
                        "Node %u covers N %llu, M %llu, K %llu, beyond the op's N %llu, M %llu, K %llu", idx,
                        (unsigned long long)n, (unsigned long long)m, (unsigned long long)k, (unsigned long long)max_n,
                        (unsigned long long)max_m, (unsigned long long)max_k);
        for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++) {
            if (s.span[b] == 0 || !kesu_hal_node_has_buf(cfg, b)) continue;
            const uint64_t end = node_offset(cur.node, b) + s.span[b];
            KESU_HAL_ENSURE(end <= ext[b], HAL_UNSUPPORTED_PARAMETER,
                            "Node %u reaches %llu bytes into the op's %s, which holds %llu", idx,
                            (unsigned long long)end, kBufName[b], (unsigned long long)ext[b]);
        }
    }
    return HAL_SUCCESS;
}

namespace {

// Adds one node's reach (spans from the given offsets into each buffer) to
// the op's extents.
void add_reach(kesu_hal_client_op_list *op, const kesu_hal_buf_span &s, const uint64_t off[]) {
    for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++)
        if (s.span[b] != 0) op->buf_extent[b] = std::max(op->buf_extent[b], off[b] + s.span[b]);
}

// The spans in memory of a node's buffers it has (after `prev`, whose
// loop-back may feed its input; null for none); false for a node the rules
// do not cover.
bool spans_of(const Kesu_HW_Config_V6 *cfg, kesu_hal_buf_span *s, const Kesu_HW_Config_V6 *prev = nullptr) {
    if (kesu_hal_node_mem_spans(cfg, prev, s) != HAL_SUCCESS) return false;
    for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++)
        if (!kesu_hal_node_has_buf(cfg, b)) s->span[b] = 0;
    return true;
}

// The scratch-buffer clear node works in place on the op's output (binding
// points its input and output there): what it reads counts in the output, at
// the output's start. Its weight, bias and post-processing addresses are
// never bound. False when the span rules do not cover it.
bool clear_node_spans(const Kesu_HW_Config_V6 *cfg, kesu_hal_buf_span *s) {
    if (!spans_of(cfg, s)) return false;
    const uint64_t out = std::max(s->span[KESU_HAL_BUF_OUT], s->span[KESU_HAL_BUF_IN]);
    for (uint64_t &b : s->span) b = 0;
    s->span[KESU_HAL_BUF_OUT] = out;
    return true;
}

// Binding moves every node by the same delta, taking each buffer's first user
// to the buffer's start: the offsets count from that node's. `fn(cfg, spans,
// offsets)` sees every node the span rules cover; *covered turns false at the
// first they do not.
template <typename F>
HAL_RESULT node_walk(kesu_hal_client_op_list *op, bool *covered, F &&fn) {
    const uint32_t nodes = kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op);
    uint64_t base[KESU_HAL_NUM_BUFS];
    kesu_hal_first_user_offsets(op->job_set, nodes, base);
    for (kesu_hal_node_cursor cur(op->job_set, nodes); !cur.done(); cur.next()) {
        // A type the core has no operator for fails there before any transfer.
        if (hw_cfg_get_op_type(cur.cfg()) >= kNumNodeTypes) continue;
        kesu_hal_buf_span s;
        if (!spans_of(cur.cfg(), &s)) {
            *covered = false;
            return HAL_SUCCESS;
        }
        uint64_t off[KESU_HAL_NUM_BUFS] = {};
        for (uint32_t b = 0; b < KESU_HAL_NUM_BUFS; b++) {
            if (s.span[b] == 0) continue;
            const uint64_t at = node_offset(cur.node, b), from = base[b];
            KESU_HAL_ENSURE(at >= from, HAL_UNSUPPORTED_PARAMETER,
                            "Node of layer %u starts %llu bytes before the op's %s", op->layer_index,
                            (unsigned long long)(from - at), kBufName[b]);
            off[b] = at - from;
        }
        fn(cur.cfg(), s, off);
    }
    return HAL_SUCCESS;
}

// Softmax and layer norm: the offsets binding will write. A column node works
// in place on the output, so what it reads counts in the output; beta is bound
// as the bias, gamma as the post-processing parameters. A node after one that
// loops its output back into the core reads its input from there, not from
// memory (a row node's wide intermediate values never reach the output).
template <typename F>
HAL_RESULT softmax_layernorm_walk(kesu_hal_client_op_list *op, bool *covered, F &&fn) {
    const Kesu_HW_Config_V6 *prev = nullptr;
    return kesu_hal_softmax_layernorm_walk(op, op->job_set, [&](const kesu_hal_smln_place &p) {
        kesu_hal_buf_span s;
        const Kesu_HW_Config_V6 *before = prev;
        prev = p.node->config_ptr;
        if (!*covered || !spans_of(p.node->config_ptr, &s, before)) {
            *covered = false;
            return HAL_SUCCESS;
        }
        if (p.column) {
            s.span[KESU_HAL_BUF_OUT] = std::max(s.span[KESU_HAL_BUF_OUT], s.span[KESU_HAL_BUF_IN]);
            s.span[KESU_HAL_BUF_IN] = 0;
        }
        const uint64_t off[KESU_HAL_NUM_BUFS] = {p.in, 0, p.out, p.param, p.param};
        fn(p.node->config_ptr, s, off);
        return HAL_SUCCESS;
    });
}

// The walk that places the op's nodes in its buffers: binding's offsets for
// softmax and layer norm, the per-type walk's for the others; then the clear
// node the record asks for, which runs last, in place on the output.
template <typename F>
HAL_RESULT op_node_walk(kesu_hal_client_op_list *op, bool *covered, F &&fn) {
    const bool smln = op->layer_type == KESU_HAL_SOFTMAX || op->layer_type == KESU_HAL_LAYERNORM;
    const HAL_RESULT r = smln ? softmax_layernorm_walk(op, covered, fn) : node_walk(op, covered, fn);
    const kesu_config_virt_addr_info_t *clear = kesu_hal_op_clear_node(op);
    if (r != HAL_SUCCESS || !*covered || clear == nullptr) return r;
    // A type the core has no operator for fails there before any transfer.
    if (hw_cfg_get_op_type(clear->config_ptr) >= kNumNodeTypes) return r;
    kesu_hal_buf_span s;
    if (!clear_node_spans(clear->config_ptr, &s)) {
        *covered = false;
        return HAL_SUCCESS;
    }
    const uint64_t off[KESU_HAL_NUM_BUFS] = {};
    fn(clear->config_ptr, s, off);
    return HAL_SUCCESS;
}

// A convolution record whose split writes partial sums into the input.
bool conv_writes_its_input(const kesu_hal_client_op_list *op) {
    const auto *meta = static_cast<const kesu_hal_conv_op_metadata *>(op->op_record);
    if (!conv_meta_split_info_present(meta)) return false;
    Conv_split_info split;
    std::memcpy(&split, reinterpret_cast<const uint8_t *>(meta) + sizeof(*meta), sizeof(split));
    return split.conv_split_type == ACTV_SPLIT_GLOBAL_AVG_POOL;
}

}  // namespace

HAL_RESULT kesu_hal_op_calc_extents(kesu_hal_client_op_list *op) {
    for (uint64_t &e : op->buf_extent) e = 0;
    for (uint64_t &e : op->rec_in_extent) e = 0;
    for (uint64_t &e : op->rec_out_extent) e = 0;
    op->extents_known = 0;
    if (op->layer_type == KESU_HAL_LSTM || op->layer_type == KESU_HAL_GRU) return kesu_hal_recurrent_calc_extents(op);
    const uint16_t id = op->op_record_id;
    const bool matrix = id == GEMM_METADATA_V0 || id == ELEMWISE_METADATA_V0;
    const bool smln = (op->layer_type == KESU_HAL_SOFTMAX && id == SOFTMAX_METADATA_V0) ||
                      (op->layer_type == KESU_HAL_LAYERNORM && id == LAYERNORM_METADATA_V0);
    const bool conv = id == CONV_METADATA_V0 && !conv_writes_its_input(op);
    if (!matrix && !smln && !conv) return HAL_SUCCESS;
    if (op->job_set == nullptr || op->job_set->virt_addrs == nullptr) return HAL_FAIL;
    bool covered = true;
    const auto reach = [op](const Kesu_HW_Config_V6 *, const kesu_hal_buf_span &s, const uint64_t off[]) {
        add_reach(op, s, off);
    };
    const HAL_RESULT r = op_node_walk(op, &covered, reach);
    if (r != HAL_SUCCESS) return r;
    if (!covered) {
        for (uint64_t &e : op->buf_extent) e = 0;
        return HAL_SUCCESS;
    }
    op->extents_known = 1;
    return HAL_SUCCESS;
}

namespace {

uint32_t raw(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }

// The op's last node (its clear node aside); NULL for an op of none.
const Kesu_HW_Config_V6 *last_node_of(const kesu_hal_client_op_list *op) {
    const Kesu_HW_Config_V6 *last = nullptr;
    for (kesu_hal_node_cursor cur(op->job_set, kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op)); !cur.done();
         cur.next())
        last = cur.cfg();
    return last;
}

// Whether the op hands its output to the next op inside the core instead of
// memory: its last node loops its output back without storing it, as a
// loopback link (type 3) leaves it. Whether the link did is judged when the
// job is committed (kesu_hal_op_check_output_kept).
bool output_looped_back(const kesu_hal_client_op_list *op) {
    const Kesu_HW_Config_V6 *last = last_node_of(op);
    return last != nullptr && !kesu_hal_node_stores_output(last) && meta_link_type_next_op(op->offline_meta) == 3;
}

// What a node whose stored bytes the cover cannot place writes, for the
// refusal; NULL where that is judged elsewhere: a circular buffer's rows in an
// output the layer writes one window of per execution (the runtime judges
// the window and keeps the rest), compressed streams in a tensor flagged
// compressed (whose stream lengths follow the data). Packed rows stored
// plain are plain elements whatever the tensor's flag says: their length
// follows no data, and bytes they leave are never written.
const char *unplaced_form(const Kesu_HW_Config_V6 *cfg, const kesu_hal_out_tensor *out) {
    const bool circular = kesu_op_is_tensor_in(hw_cfg_get_op_type(cfg)) && hw_cfg_get_out_circ_buf_rows_delta(cfg) != 0;
    if (circular) return out->window ? nullptr : "the rows of a circular buffer";
    if (raw(cfg, KESU_CFG_out_cmprs_en) != 0) return out->compressed ? nullptr : "a packed compressed stream";
    if (raw(cfg, KESU_CFG_packed_row_wr) != 0) return "packed rows";
    return "rows of more pieces than the check walks";
}

// Whether the output's element bytes are known (its layout is one the
// check follows); one "ERR " line otherwise: what its nodes leave unwritten
// could not be told.
bool element_layout_followed(const kesu_hal_client_op_list *op, const kesu_hal_out_tensor *out) {
    if (out->in_memory) return true;
    kesu_hal_err("Layer %u: its output's element bytes lie in a layout the output check cannot follow",
                 op->layer_index);
    return false;
}

// Whether node `node` of the op stores elements of the output tensor's width
// and signedness; one "ERR " line otherwise.
bool node_elems_fit(const kesu_hal_client_op_list *op, uint32_t node, uint32_t bits, uint32_t is_signed,
                    const kesu_hal_out_tensor *out) {
    if (bits == out->elem_bits && (out->is_signed > 1 || is_signed == out->is_signed)) return true;
    kesu_hal_err("Layer %u: node %u stores %u-bit %s elements into its output of %u-bit %s elements", op->layer_index,
                 node, bits, is_signed ? "signed" : "unsigned", out->elem_bits,
                 out->is_signed == 1 ? "signed" : out->is_signed == 0 ? "unsigned" : "non-integer");
    return false;
}

}  // namespace

namespace {

// Takes the rows the cover's check of `want` walks from the client's
// allowance (ops outside a client walk freely); false, taking nothing and
// with one line, when they are more than is left: a model whose output
// checks would walk more is refused rather than left unchecked.
bool take_walk(kesu_hal_client_op_list *op, kesu_hal_cover &cover, const kesu_hal_byte_grid &want, uint64_t *taken) {
    if (op->hal_ctx == nullptr) return true;
    const uint64_t rows = cover.walk_cost(want);
    if (rows > op->hal_ctx->cover_rows_left) {
        kesu_hal_err("Layer %u: checking its output takes %llu more rows, past the %u rows the output checks of one "
                     "model may walk in all",
                     op->layer_index, (unsigned long long)rows, KESU_HAL_COVER_ROWS);
        return false;
    }
    op->hal_ctx->cover_rows_left -= static_cast<uint32_t>(rows);
    *taken += rows;
    return true;
}

HAL_RESULT check_output(kesu_hal_client_op_list *op, const kesu_hal_out_tensor *out, uint64_t *taken);

}  // namespace

HAL_RESULT kesu_hal_op_check_output_kept(const kesu_hal_client_op_list *op) {
    uint32_t n = 0;
    for (const kesu_hal_client_op_list *o = op; o != nullptr && n < kMaxOpsOfAJob; o = o->next, n++) {
        const Kesu_HW_Config_V6 *last = last_node_of(o);
        // A node the core has no operator for fails the run before then.
        if (last == nullptr || o->looped_into_next || kesu_hal_node_stores_output(last) ||
            hw_cfg_get_op_type(last) >= kNumNodeTypes)
            continue;
        kesu_hal_err("Layer %u: its last node loops its output back into the core, but no op of its job takes it "
                     "from there: the output is never stored",
                     o->layer_index);
        return HAL_UNSUPPORTED_PARAMETER;
    }
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_op_check_output(kesu_hal_client_op_list *op, const kesu_hal_out_tensor *out) {
    if (op == nullptr || out == nullptr) return HAL_FAIL;
    // A refused op gives its rows back: the verdict on an op does not depend
    // on how often an earlier one was tried.
    uint64_t taken = 0;
    const HAL_RESULT r = check_output(op, out, &taken);
    if (r != HAL_SUCCESS && op->hal_ctx != nullptr) op->hal_ctx->cover_rows_left += static_cast<uint32_t>(taken);
    return r;
}

namespace {

HAL_RESULT check_output(kesu_hal_client_op_list *op, const kesu_hal_out_tensor *out, uint64_t *taken) {
    // An op whose reach is unknown is refused by the size check.
    if (!op->extents_known) return HAL_SUCCESS;
    if (op->layer_type == KESU_HAL_LSTM || op->layer_type == KESU_HAL_GRU) {
        // Recurrent ops bind several outputs by index; the nodes that store
        // into Y (output 0), found at op init, must write its elements, and
        // the bytes they store there (every step as the op runs it, and the
        // initialisation jobs of an op that runs them at every run) must
        // cover every element byte of Y, with the same exemptions as other
        // ops. A stateful op's first step reads h from Y's state slot,
        // whatever Y's type: only the bytes the host carries there are the
        // state.
        const HAL_RESULT carried = kesu_hal_recurrent_check_carried_reads(op);
        if (carried != HAL_SUCCESS) return carried;
        if (out->elem_bits == 0) return HAL_SUCCESS;
        if (op->rec_y_node != UINT32_MAX &&
            !node_elems_fit(op, op->rec_y_node, op->rec_y_bits, op->rec_y_signed, out))
            return HAL_UNSUPPORTED_PARAMETER;
        if (kesu_hal_op_keeps_output_in_ubuf(op) || output_looped_back(op)) return HAL_SUCCESS;
        if (!element_layout_followed(op, out)) return HAL_UNSUPPORTED_PARAMETER;
        kesu_hal_cover y;
        bool known = false;
        if (kesu_hal_recurrent_y_cover(op, &y, &known) != HAL_SUCCESS) return HAL_FAIL;
        // Bytes the steps store that cannot be placed (a stream, a node
        // the core has no operator for) leave Y's cover unknown: judged
        // elsewhere only in a tensor flagged compressed.
        if (!known && out->compressed) return HAL_SUCCESS;
        KESU_HAL_ENSURE(known, HAL_UNSUPPORTED_PARAMETER,
                        "Layer %u: its nodes store into Y in a form the output check cannot place", op->layer_index);
        if (!take_walk(op, y, out->elems, taken)) return HAL_UNSUPPORTED_PARAMETER;
        uint64_t gap = 0;
        KESU_HAL_ENSURE(y.covers(out->elems, &gap), HAL_UNSUPPORTED_PARAMETER,
                        "Layer %u: its nodes leave byte %llu of its %llu-byte output unwritten", op->layer_index,
                        (unsigned long long)gap, (unsigned long long)out->size);
        return HAL_SUCCESS;
    }
    if (out->elem_bits == 0) return HAL_SUCCESS;
    // An output the nodes leave in the unified buffer is judged on the
    // elements they store, not on the bytes they cover. Only what the nodes
    // do counts: output flags of a record whose unified buffer is not in use
    // for this client, or flags of outputs the nodes do not take theirs from,
    // leave the output stored to memory, and judged.
    const bool in_ubuf = kesu_hal_op_keeps_output_in_ubuf(op) != 0;
    // A node of a type the core has no operator for fails the execution
    // before the op's output is handed on: nothing is promised then.
    for (kesu_hal_node_cursor cur(op->job_set, kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op)); !cur.done();
         cur.next())
        if (hw_cfg_get_op_type(cur.cfg()) >= kNumNodeTypes) return HAL_SUCCESS;
    bool covered = true, cover_known = true;
    // The first node whose stored bytes the cover cannot place, and why.
    uint32_t unplaced_node = 0;
    const char *unplaced = nullptr;
    const auto cannot_place = [&](uint32_t node, const Kesu_HW_Config_V6 *cfg) {
        if (!cover_known) return;
        cover_known = false;
        unplaced_node = node;
        unplaced = unplaced_form(cfg, out);
    };
    uint32_t idx = 0;
    HAL_RESULT bad = HAL_SUCCESS;
    kesu_hal_cover cover;
    // The clear node reads its rows of the output in place: the nodes before
    // it must have written them (the first byte they did not, if any).
    const kesu_config_virt_addr_info_t *clear = kesu_hal_op_clear_node(op);
    bool clear_read_known = true, clear_reads_unwritten = false;
    uint64_t clear_gap = 0;
    uint32_t clear_idx = 0;
    // The op's last node, when it loops its output back into the core
    // without storing it: the link that takes the output from there stores
    // it all the same where another reader takes it from memory, and run
    // without such a link the op is refused when its job is committed. It is
    // judged as the node that stores its output.
    const Kesu_HW_Config_V6 *last = last_node_of(op);
    Kesu_HW_Config_V6 last_storing;
    if (last != nullptr && !kesu_hal_node_stores_output(last)) {
        last_storing = *last;
        kesu_cfg_field_set(&last_storing, KESU_CFG_output_en, 1);
    }
    const auto judge = [&](const Kesu_HW_Config_V6 *cfg, const kesu_hal_buf_span &, const uint64_t off[]) {
        const uint32_t node = idx++;
        if (bad != HAL_SUCCESS) return;
        if (clear != nullptr && cfg == clear->config_ptr) {
            clear_idx = node;
            kesu_hal_byte_grid rows;
            if (!kesu_hal_node_read_grid(cfg, KESU_HAL_BUF_IN, &rows)) clear_read_known = false;
            else if (cover_known && !take_walk(op, cover, rows, taken)) {
                bad = HAL_UNSUPPORTED_PARAMETER;
                return;
            } else if (cover_known) clear_reads_unwritten = !cover.covers(rows, &clear_gap);
        }
        if (cfg == last && !kesu_hal_node_stores_output(cfg)) cfg = &last_storing;
        if (!kesu_hal_node_stores_output(cfg)) return;
        // What the node stores must be elements of the tensor's type.
        if (!node_elems_fit(op, node, hw_cfg_get_out_bw(cfg), hw_cfg_get_out_type(cfg), out)) {
            bad = HAL_UNSUPPORTED_PARAMETER;
            return;
        }
        kesu_hal_byte_grid g;
        if (raw(cfg, KESU_CFG_out_cmprs_en) != 0) {
            // A compressed stream's length follows the data: in a tensor of
            // plain elements it would leave the bytes past its end unwritten.
            if (!out->compressed) {
                kesu_hal_err("Layer %u: node %u writes a compressed stream into its output of plain elements",
                             op->layer_index, node);
                bad = HAL_UNSUPPORTED_PARAMETER;
                return;
            }
            // In a compressed tensor each stream stands for the plain bytes
            // it encodes, at the place it starts.
            if (!kesu_hal_node_stream_grid(cfg, &g) || !cover.add(off[KESU_HAL_BUF_OUT], g)) cannot_place(node, cfg);
            return;
        }
        // Plain rows are plain elements, whatever the tensor's flag says.
        if (!kesu_hal_node_out_grid(cfg, &g) || !cover.add(off[KESU_HAL_BUF_OUT], g)) cannot_place(node, cfg);
    };
    HAL_RESULT r = op_node_walk(op, &covered, judge);
    if (r != HAL_SUCCESS) return r;
    if (bad != HAL_SUCCESS) return bad;
    // An output kept on the core is not read from memory; an op whose reach
    // is unknown is refused by the size check.
    if (in_ubuf || !covered) return HAL_SUCCESS;
    if (!element_layout_followed(op, out)) return HAL_UNSUPPORTED_PARAMETER;
    // A node whose stored bytes cannot be placed: accepted only where what
    // it leaves is judged elsewhere (a window output's circular buffer, the
    // streams of a compressed tensor), refused otherwise.
    if (!cover_known) {
        if (unplaced == nullptr) return HAL_SUCCESS;
        kesu_hal_err("Layer %u: node %u stores %s, whose bytes the output check cannot place", op->layer_index,
                     unplaced_node, unplaced);
        return HAL_UNSUPPORTED_PARAMETER;
    }
    if (!take_walk(op, cover, out->elems, taken)) return HAL_UNSUPPORTED_PARAMETER;
    // The clear node's reads are judged whole: its one use is to work in
    // place on the output, which is sound only over bytes the op wrote.
    KESU_HAL_ENSURE(clear_read_known, HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: its clear node (node %u) reads its output in a form the checks cannot follow",
                    op->layer_index, clear_idx);
    KESU_HAL_ENSURE(!clear_reads_unwritten, HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: its clear node (node %u) reads byte %llu of its output before any node writes it",
                    op->layer_index, clear_idx, (unsigned long long)clear_gap);
    uint64_t gap = 0;
    KESU_HAL_ENSURE(cover.covers(out->elems, &gap), HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: its nodes leave byte %llu of its %llu-byte output unwritten", op->layer_index,
                    (unsigned long long)gap, (unsigned long long)out->size);
    return HAL_SUCCESS;
}

}  // namespace
