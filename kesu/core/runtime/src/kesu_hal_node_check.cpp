// Checks of an op's precompiled nodes against the op they were compiled for:
// each node's operation type must be one the core runs and belong to the op's
// layer type, its flags must form a combination the core can run, and a GEMM
// record's transpose and split must agree with the nodes. The model file is
// input from outside: a node or record changed on its own would otherwise run
// with operands the core never stages, or write its results where the walk
// did not mean them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kesu_hal_log.h"
#include "kesu_hal_node_spans.h"
#include "kesu_hal_op.h"
#include "kesu_hal_walk.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace {

uint32_t raw(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }

bool is_matrix_type(uint32_t t) { return t <= GEMV_V2_OP || t == ROW_WISE_DOT_PRODUCT; }
bool is_elemwise_type(uint32_t t) { return kesu_op_is_elemwise(t); }
bool is_conv_type(uint32_t t) { return kesu_op_is_tensor_in(t); }

// Whether a node of operation type `t` can be part of an op of `layer_type`:
// the GEMM walk places matrix nodes only, the convolution walk convolution-
// family nodes only, the element-wise walk and the softmax and layer-norm
// groups element-wise nodes only (softmax and layer norm run on the
// element-wise engine). Recurrent ops combine sub-operations of several
// kinds. A global average pool op is not offered on this path (binding
// refuses it), so its nodes are not checked.
bool type_fits_layer(uint32_t layer_type, uint32_t t) {
    if (layer_type == KESU_HAL_GLOBAL_AVERAGE_POOL) return true;
    switch (kesu_hal_layer_family_of(layer_type)) {
    case KESU_HAL_FAMILY_GEMM:
        return is_matrix_type(t);
    case KESU_HAL_FAMILY_ELEMWISE:
    case KESU_HAL_FAMILY_SM_LN:
        return is_elemwise_type(t);
    case KESU_HAL_FAMILY_CONV:
    case KESU_HAL_FAMILY_POOL:
    case KESU_HAL_FAMILY_POST_PROC:
    case KESU_HAL_FAMILY_VISION:
        return is_conv_type(t);
    default:
        return true;
    }
}

// The metadata record each layer type is initialised from.
uint16_t record_of_layer(uint32_t layer_type) {
    switch (layer_type) {
    case KESU_HAL_LSTM: return LSTM_METADATA_V0;
    case KESU_HAL_GRU: return GRU_METADATA_V0;
    case KESU_HAL_SOFTMAX: return SOFTMAX_METADATA_V0;
    case KESU_HAL_LAYERNORM: return LAYERNORM_METADATA_V0;
    case KESU_HAL_GEMM_SUPER: return GEMM_METADATA_V0;
    case KESU_HAL_ADD_SUPER:
    case KESU_HAL_SUB_SUPER:
    case KESU_HAL_MUL_SUPER:
    case KESU_HAL_MIN_SUPER:
    case KESU_HAL_MAX_SUPER:
    case KESU_HAL_DIAG_GEMM: return ELEMWISE_METADATA_V0;
    default: return CONV_METADATA_V0;
    }
}

// Ops whose walks bind every node's input in the op's input buffer and its
// output in the op's output buffer: no node of theirs reads what another
// wrote, so none can hand its output on inside the core.
bool nodes_read_op_input(uint32_t layer_type) {
    const uint32_t f = kesu_hal_layer_family_of(layer_type);
    return f == KESU_HAL_FAMILY_GEMM || f == KESU_HAL_FAMILY_ELEMWISE;
}

// Flags a node can only honour with something before or after it: weights
// staged by an earlier node of its job, compressed activations in the op's
// input, a node after it in its job that takes its output. The last node of
// an op that its next op loops back from keeps the flag the link writes.
HAL_RESULT check_node_flags(const kesu_hal_client_op_list *op, const kesu_hal_node_cursor &cur, uint32_t idx,
                            bool last_of_op) {
    const Kesu_HW_Config_V6 *cfg = cur.cfg();
    KESU_HAL_ENSURE(!raw(cfg, KESU_CFG_reuse_wgts) || cur.in_set != 0, HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: node %u reuses weights, but it starts its job: no node before it staged any",
                    op->layer_index, idx);
    KESU_HAL_ENSURE(!raw(cfg, KESU_CFG_act_decmprs_en) || op->input_compressed, HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: node %u decompresses its input, but the op's input is not compressed",
                    op->layer_index, idx);
    // A node that reads the op's input from memory (every node of a matrix or
    // element-wise op, the first node of any other) must decode it when it
    // holds compressed streams: read plain, the stream bytes would be taken
    // for samples.
    const bool reads_op_input = nodes_read_op_input(op->layer_type) || idx == 0;
    KESU_HAL_ENSURE(!op->input_compressed || !reads_op_input || raw(cfg, KESU_CFG_act_decmprs_en),
                    HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: node %u reads the op's input, which holds compressed streams, as plain rows",
                    op->layer_index, idx);
    if (!raw(cfg, KESU_CFG_loopback_en)) return HAL_SUCCESS;
    const uint8_t next_link = meta_link_type_next_op(op->offline_meta);
    if (last_of_op && (next_link == 2 || next_link == 3)) return HAL_SUCCESS;
    KESU_HAL_ENSURE(cur.in_set + 1u < cur.set->num_jobs && !nodes_read_op_input(op->layer_type),
                    HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: node %u loops its output back, but no node after it in its job takes it as input",
                    op->layer_index, idx);
    return HAL_SUCCESS;
}

// Row reversal happens only in a node's own transfers to and from memory; a
// node whose output loops back hands the next node the rows as computed, and
// a node fed by loopback reads none from memory. Reversed rows on a side that
// loopback serves would be lost, so such a node is refused. `prev` is the
// node before it in its job (nullptr for the first).
HAL_RESULT check_row_reverse_loopback(const kesu_hal_client_op_list *op, const Kesu_HW_Config_V6 *prev,
                                      const Kesu_HW_Config_V6 *cfg, uint32_t idx) {
    if (!is_conv_type(hw_cfg_get_op_type(cfg))) return HAL_SUCCESS;  // other nodes reverse no rows
    KESU_HAL_ENSURE(!raw(cfg, KESU_CFG_loopback_en) || !raw(cfg, KESU_CFG_dma_wr_row_reverse),
                    HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: node %u writes its rows reversed, but its output loops back, which keeps their order",
                    op->layer_index, idx);
    KESU_HAL_ENSURE(prev == nullptr || !raw(prev, KESU_CFG_loopback_en) || !raw(cfg, KESU_CFG_dma_rd_row_reverse),
                    HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: node %u reads its rows reversed, but its input is looped back, which keeps their order",
                    op->layer_index, idx);
    return HAL_SUCCESS;
}

// What the core refuses of a flip or rotation when it runs the node: input
// channels other than 1, 2, 3, 4 or 8, samples wider than 8 bits, results
// stored other than in bytes or 32-bit words, a rotation of more than 384
// columns. Inline pooling is post-processing, which these nodes skip: a node
// asking for it would return its image unpooled.
HAL_RESULT check_vision_node(const kesu_hal_client_op_list *op, const Kesu_HW_Config_V6 *cfg, uint32_t idx) {
    const uint32_t t = hw_cfg_get_op_type(cfg);
    if (t != CV_FLIP_OP && t != CV_ROTATION_OP) return HAL_SUCCESS;
    const uint32_t ci = kesu_hal_decode_in_channels(raw(cfg, KESU_CFG_in_channels));
    KESU_HAL_ENSURE(ci == 1 || ci == 2 || ci == 3 || ci == 4 || ci == 8, HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: node %u of operation type %u has %u input channels; the core flips and rotates 1, 2, "
                    "3, 4 or 8",
                    op->layer_index, idx, t, ci);
    const uint32_t bits = hw_cfg_get_in_bw(cfg);
    KESU_HAL_ENSURE(bits <= 8, HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: node %u of operation type %u reads %u-bit samples; the core flips and rotates samples "
                    "of 8 bits or fewer",
                    op->layer_index, idx, t, bits);
    const uint32_t out_bits = hw_cfg_get_out_bw(cfg);
    KESU_HAL_ENSURE(out_bits <= 8 || out_bits == 32, HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: node %u of operation type %u writes %u-bit samples; the core flips and rotates into "
                    "samples of 8 bits or fewer, or 32 bits",
                    op->layer_index, idx, t, out_bits);
    const uint32_t xi = raw(cfg, KESU_CFG_in_x) + 1u;
    KESU_HAL_ENSURE(t != CV_ROTATION_OP || xi <= 384, HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: node %u rotates %u columns; the core rotates at most 384", op->layer_index, idx, xi);
    KESU_HAL_ENSURE(raw(cfg, KESU_CFG_inline_pooling_mode) == 0, HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: node %u of operation type %u has inline_pooling_mode %u; flips and rotations pool "
                    "nothing",
                    op->layer_index, idx, t, raw(cfg, KESU_CFG_inline_pooling_mode));
    return HAL_SUCCESS;
}

// A matrix node must compute a product: rows, weight rows and columns left
// after its skip counts.
HAL_RESULT check_matrix_product(const kesu_hal_client_op_list *op, const Kesu_HW_Config_V6 *cfg, uint32_t idx) {
    if (!kesu_hal_node_is_matrix(cfg)) return HAL_SUCCESS;
    const bool gemm = hw_cfg_get_op_type(cfg) <= GEMV_V2_OP;
    const uint64_t n = hw_cfg_get_N(cfg), k = hw_cfg_get_K(cfg);
    const uint64_t m = gemm ? kesu_hal_node_weight_rows(cfg) : 1;
    KESU_HAL_ENSURE(n != 0 && k != 0 && m != 0, HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: node %u computes an empty product (N %llu, M %llu, K %llu)", op->layer_index, idx,
                    (unsigned long long)n, (unsigned long long)(gemm ? m : 0), (unsigned long long)k);
    uint32_t front = 0, back = 0;
    hw_cfg_get_skip_cnt_in(cfg, &front, &back);
    KESU_HAL_ENSURE((uint64_t)front + back < k, HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: node %u skips %llu of the %llu samples of its input rows", op->layer_index, idx,
                    (unsigned long long)front + back, (unsigned long long)k);
    return HAL_SUCCESS;
}

// A node that decompresses a channel-sliced input reads one stream per slice
// from the slice's place in its row: slices that reach past the row stride
// have no stream of their own (the core refuses such a node when it runs).
HAL_RESULT check_cmpr_input_slices(const kesu_hal_client_op_list *op, const Kesu_HW_Config_V6 *cfg, uint32_t idx) {
    kesu_hal_cmpr_slices g;
    KESU_HAL_ENSURE(kesu_hal_node_cmpr_slices_fit(cfg, &g), HAL_UNSUPPORTED_PARAMETER,
                    "Layer %u: node %u decompresses %llu input channel slices %llu bytes apart, which do not fit in "
                    "its input rows of %llu bytes",
                    op->layer_index, idx, (unsigned long long)g.slices, (unsigned long long)g.slice_stride,
                    (unsigned long long)g.row_stride);
    return HAL_SUCCESS;
}

// Every buffer address the host binds lies below 4 GB: a stored node whose
// address-space bits (address bits 32-33 in a field's csid, 34-35 in its
// upper companion) are set names memory the accelerator is never given.
// Binding rewrites the bits only of the buffers it binds (not the output of a
// node that loops it back without storing it), and the core refuses the node
// at every run where they are left, so the node is refused here, whatever
// the linking decides later. A node of a constant second operand holds the
// constant, not an address, in its weight field and those bits.
HAL_RESULT check_address_space(const kesu_hal_client_op_list *op, const Kesu_HW_Config_V6 *cfg, uint32_t idx) {
    struct Field {
        const char *name;
        kesu_cfg_field csid, upper;
    };
    static constexpr Field kFields[] = {
        {"input", KESU_CFG_in_csid, KESU_CFG_act_csid_upper},
        {"output", KESU_CFG_out_csid, KESU_CFG_out_csid_upper},
        {"weights", KESU_CFG_wgt_csid, KESU_CFG_wgt_csid_upper},
        {"bias", KESU_CFG_bias_csid, KESU_CFG_bias_csid_upper},
    };
    const bool constant = is_elemwise_type(hw_cfg_get_op_type(cfg)) && raw(cfg, KESU_CFG_elementwise_const_enable);
    for (const Field &f : kFields) {
        if (constant && f.csid == KESU_CFG_wgt_csid) continue;
        const uint32_t bits = raw(cfg, f.csid) | raw(cfg, f.upper) << 2;
        KESU_HAL_ENSURE(bits == 0, HAL_UNSUPPORTED_PARAMETER,
                        "Layer %u: node %u names its %s at address-space bits %u, past the 4 GB the accelerator is "
                        "given",
                        op->layer_index, idx, f.name, bits);
    }
    return HAL_SUCCESS;
}

}  // namespace

HAL_RESULT kesu_hal_op_check_nodes(const kesu_hal_client_op_list *op) {
    const uint32_t layer = op->layer_type;
    if (layer >= KESU_HAL_TYPE_MAX) return HAL_SUCCESS;  // refused by op init with its own line
    // Softmax and layer norm take nothing else from their record; the other
    // types check their record in their own initialisation.
    KESU_HAL_ENSURE(
        (layer != KESU_HAL_SOFTMAX && layer != KESU_HAL_LAYERNORM) || op->op_record_id == record_of_layer(layer),
        HAL_UNSUPPORTED_PARAMETER, "Layer %u: op of layer type %u carries metadata record %u, not %u", op->layer_index,
        layer, op->op_record_id, record_of_layer(layer));
    // Every node the core runs, the one clearing the unified buffer too.
    uint32_t idx = 0;
    for (kesu_hal_node_cursor cur(op->job_set, op->num_jobs); !cur.done(); cur.next(), idx++) {
        const HAL_RESULT r = check_address_space(op, cur.cfg(), idx);
        if (r != HAL_SUCCESS) return r;
    }
    idx = 0;
    const uint32_t nodes = kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op);
    const Kesu_HW_Config_V6 *prev = nullptr;  // the node before in the same job
    for (kesu_hal_node_cursor cur(op->job_set, nodes); !cur.done(); prev = cur.cfg(), cur.next(), idx++) {
        const Kesu_HW_Config_V6 *cfg = cur.cfg();
        if (cur.in_set == 0) prev = nullptr;
        const uint32_t t = hw_cfg_get_op_type(cfg);
        // The core has no operator for a type past the last one.
        KESU_HAL_ENSURE(t < NNHW_OPERATION_TYPE_COUNT, HAL_UNSUPPORTED_PARAMETER,
                        "Layer %u: node %u has operation type %u, which no core runs", op->layer_index, idx, t);
        KESU_HAL_ENSURE(type_fits_layer(layer, t), HAL_UNSUPPORTED_PARAMETER,
                        "Layer %u: node %u of operation type %u cannot run in an op of layer type %u", op->layer_index,
                        idx, t, layer);
        // The cores write no compressed output for a GEMM node, a rotation
        // or a node that loops its output back.
        KESU_HAL_ENSURE(!raw(cfg, KESU_CFG_out_cmprs_en) ||
                            (t != GEMM_V2_OP && t != CV_ROTATION_OP && !raw(cfg, KESU_CFG_loopback_en)),
                        HAL_UNSUPPORTED_PARAMETER,
                        "Layer %u: node %u of operation type %u compresses its output, which the core cannot do "
                        "for it",
                        op->layer_index, idx, t);
        {
            // Whether a row's stream fits its room is judged here, from the
            // largest stream the row can need, not by the data of a run.
            kesu_hal_stream_rows sr;
            const bool rows = kesu_hal_node_stream_rows(cfg, &sr);
            KESU_HAL_ENSURE(!rows || sr.rows_fit, HAL_UNSUPPORTED_PARAMETER,
                            "Layer %u: node %u writes compressed %s of %llu bytes %llu bytes apart; a %s's "
                            "stream may need %llu bytes, more than its room",
                            op->layer_index, idx, sr.slices ? "channel slices" : "rows", (unsigned long long)sr.row,
                            (unsigned long long)sr.stride, sr.slices ? "slice" : "row", (unsigned long long)sr.stream);
            KESU_HAL_ENSURE(!rows || sr.fit, HAL_UNSUPPORTED_PARAMETER,
                            "Layer %u: node %u repeats its compressed rows %llu bytes apart; one run's streams may "
                            "need %llu bytes, more than that",
                            op->layer_index, idx, (unsigned long long)sr.repeat_stride, (unsigned long long)sr.run);
        }
        KESU_HAL_ENSURE(!kesu_hal_node_stores_nothing(cfg), HAL_UNSUPPORTED_PARAMETER,
                        "Layer %u: node %u of operation type %u stores its output but keeps no bytes of it",
                        op->layer_index, idx, t);
        HAL_RESULT r = check_node_flags(op, cur, idx, idx + 1 == op->num_jobs);
        if (r != HAL_SUCCESS) return r;
        r = check_row_reverse_loopback(op, prev, cfg, idx);
        if (r != HAL_SUCCESS) return r;
        r = check_vision_node(op, cfg, idx);
        if (r != HAL_SUCCESS) return r;
        if ((r = check_cmpr_input_slices(op, cfg, idx)) != HAL_SUCCESS) return r;
        if (nodes_read_op_input(layer)) {
            r = check_matrix_product(op, cfg, idx);
            if (r != HAL_SUCCESS) return r;
        }
        // The constant second operand exists only for element-wise nodes:
        // another node with it set would have its weights left unstaged.
        KESU_HAL_ENSURE(!raw(cfg, KESU_CFG_elementwise_const_enable) || is_elemwise_type(t), HAL_UNSUPPORTED_PARAMETER,
                        "Layer %u: node %u of operation type %u has elementwise_const_enable set", op->layer_index, idx,
                        t);
        const uint32_t mode = raw(cfg, KESU_CFG_wgt_compress_mode);
        const bool has_wgt = !hw_cfg_is_elem_const_enabled(cfg);
        KESU_HAL_ENSURE(mode != 3, HAL_UNSUPPORTED_PARAMETER,
                        "Layer %u: node %u has weight compression mode 3, which no core decodes", op->layer_index, idx);
        KESU_HAL_ENSURE(mode == 0 || !has_wgt || hw_cfg_get_wgt_size(cfg) != 0, HAL_UNSUPPORTED_PARAMETER,
                        "Layer %u: node %u has compressed weights (mode %u) of 0 bytes", op->layer_index, idx, mode);
        if (layer == KESU_HAL_GEMM_SUPER && op->op_record_id == GEMM_METADATA_V0 && t <= GEMV_V2_OP) {
            kesu_hal_gemm_op_metadata g;
            std::memcpy(&g, op->op_record, sizeof(g));
            const uint32_t rec_trans = (g.flags >> 2) & 1u, node_trans = raw(cfg, KESU_CFG_gemm_out_tran);
            KESU_HAL_ENSURE(rec_trans == node_trans, HAL_UNSUPPORTED_PARAMETER,
                            "Layer %u: GEMM record has gemm_out_trans %u but node %u has %u", op->layer_index,
                            rec_trans, idx, node_trans);
        }
    }
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_gemm_check_placement(const kesu_hal_client_op_list *op) {
    if (op->layer_type != KESU_HAL_GEMM_SUPER || op->op_record_id != GEMM_METADATA_V0) return HAL_SUCCESS;
    // Every run of every node that stores its output must start at its own
    // place: two runs starting at the same output offset mean the record's
    // split does not describe how the nodes were laid out.
    struct Start {
        uint64_t at;
        uint32_t node;
    };
    std::vector<Start> starts;
    uint32_t idx = 0;
    for (kesu_hal_node_cursor cur(op->job_set, kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op)); !cur.done();
         cur.next(), idx++) {
        const Kesu_HW_Config_V6 *cfg = cur.cfg();
        if (raw(cfg, KESU_CFG_loopback_en) && !raw(cfg, KESU_CFG_output_en)) continue;
        const uint64_t incr = hw_cfg_get_out_addr_incr(cfg);
        const uint32_t runs = incr == 0 ? 1u : (uint32_t)hw_cfg_get_repeat_cnt(cfg) + 1u;
        for (uint32_t r = 0; r < runs; r++) starts.push_back({cur.node->outputAddr + r * incr, idx});
    }
    std::sort(starts.begin(), starts.end(), [](const Start &a, const Start &b) {
        return a.at != b.at ? a.at < b.at : a.node < b.node;
    });
    for (size_t i = 1; i < starts.size(); i++) {
        if (starts[i].at != starts[i - 1].at) continue;
        kesu_hal_gemm_op_metadata g;
        std::memcpy(&g, op->op_record, sizeof(g));
        kesu_hal_err("Layer %u: GEMM record of split type %u places nodes %u and %u at the same output offset %llu",
                     op->layer_index, g.flags & 3u, starts[i - 1].node, starts[i].node,
                     (unsigned long long)starts[i].at);
        return HAL_UNSUPPORTED_PARAMETER;
    }
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_matrix_check_record(const kesu_hal_client_op_list *op) {
    if (!nodes_read_op_input(op->layer_type)) return HAL_SUCCESS;
    static const struct {
        kesu_cfg_field f;
        const char *name;
    } kShared[] = {
        {KESU_CFG_inputBitWidth, "input width"},   {KESU_CFG_inputType, "input signedness"},
        {KESU_CFG_weightBitWidth, "weight width"}, {KESU_CFG_weightType, "weight signedness"},
        {KESU_CFG_outputBitWidth, "output width"}, {KESU_CFG_outputType, "output signedness"},
        {KESU_CFG_row_stride_in, "input row stride"}, {KESU_CFG_row_stride_wgt, "weight row stride"},
        {KESU_CFG_row_stride_out, "output row stride"},
        // How the weights are stored: plain rows or interleaved row groups.
        {KESU_CFG_weight_interleave_dis, "weight interleave disable"},
    };
    const Kesu_HW_Config_V6 *first = nullptr;
    uint32_t idx = 0;
    for (kesu_hal_node_cursor cur(op->job_set, kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op)); !cur.done();
         cur.next(), idx++) {
        const Kesu_HW_Config_V6 *cfg = cur.cfg();
        if (!kesu_hal_node_is_matrix(cfg)) continue;
        if (hw_cfg_get_op_type(cfg) <= GEMV_V2_OP && op->op_record_id == GEMM_METADATA_V0) {
            kesu_hal_gemm_op_metadata g;
            std::memcpy(&g, op->op_record, sizeof(g));
            uint32_t front = 0, back = 0;
            hw_cfg_get_skip_cnt_in(cfg, &front, &back);
            const uint64_t k = hw_cfg_get_K(cfg), kept = k - front - back;
            KESU_HAL_ENSURE(kept == g.K, HAL_UNSUPPORTED_PARAMETER,
                            "Layer %u: node %u computes over %llu of its %llu row samples, the op's K is %u",
                            op->layer_index, idx, (unsigned long long)kept, (unsigned long long)k, g.K);
            // Every output row holds the op's M columns from its start.
            KESU_HAL_ENSURE(!raw(cfg, KESU_CFG_front_skip_mode_out) && !raw(cfg, KESU_CFG_back_skip_mode_out),
                            HAL_UNSUPPORTED_PARAMETER, "Layer %u: node %u skips bytes of its output rows",
                            op->layer_index, idx);
        }
        if (first == nullptr) {
            first = cfg;
            continue;
        }
        for (const auto &f : kShared)
            KESU_HAL_ENSURE(raw(cfg, f.f) == raw(first, f.f), HAL_UNSUPPORTED_PARAMETER,
                            "Layer %u: node %u has %s field %u, the op's first node %u", op->layer_index, idx, f.name,
                            raw(cfg, f.f), raw(first, f.f));
    }
    return HAL_SUCCESS;
}
