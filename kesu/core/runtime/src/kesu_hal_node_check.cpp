// Checks of an op's precompiled nodes against the op they were compiled for:
// each node's operation type must belong to the op's layer type, its flags
// must form a combination the core can run, and a GEMM record's transpose and
// split must agree with the nodes. The model file is input from outside: a
// node or record changed on its own would otherwise run with operands the
// core never stages, or write its results where the walk did not mean them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kesu_hal_log.h"
#include "kesu_hal_op.h"
#include "kesu_hal_walk.h"
#include "kesu_hw_cfg_intf.h"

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
    uint32_t idx = 0;
    for (kesu_hal_node_cursor cur(op->job_set, kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op)); !cur.done();
         cur.next(), idx++) {
        const Kesu_HW_Config_V6 *cfg = cur.cfg();
        const uint32_t t = hw_cfg_get_op_type(cfg);
        // A type the core has no operator for fails there before any transfer.
        if (t >= NNHW_OPERATION_TYPE_COUNT) continue;
        KESU_HAL_ENSURE(type_fits_layer(layer, t), HAL_UNSUPPORTED_PARAMETER,
                        "Layer %u: node %u of operation type %u cannot run in an op of layer type %u", op->layer_index,
                        idx, t, layer);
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
