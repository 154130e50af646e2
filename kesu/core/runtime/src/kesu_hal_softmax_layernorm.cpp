// Softmax and layer-norm ops of the offline path. Their node lists are groups
// of one row node (reading the input) followed by k column nodes working in
// place on the output; the offsets are written when buffers are bound.
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hal_walk.h"
#include "kesu_hw_cfg_intf.h"

// Gives k, the number of column nodes after each row node; binding and the flag setup both group
// nodes by it, so they must use the same value. A layer-norm record holds it in bits 1 to 6 of its
// flags: flags 0x0B give 5. A null op, softmax or another record id gives 1. A count of 0 makes
// every node a row node.
uint32_t kesu_hal_softmax_layernorm_get_num_k_jobs(const kesu_hal_client_op_list *op) {
    if (op != nullptr && op->layer_type == KESU_HAL_LAYERNORM && op->op_record_id == LAYERNORM_METADATA_V0) {
        kesu_hal_layernorm_op_metadata ln;
        std::memcpy(&ln, op->op_record, sizeof(ln));
        return (ln.flags >> 1) & 0x3Fu;
    }
    return 1;
}

HAL_RESULT kesu_hal_update_virt_addrs(kesu_config_virt_addr_info_t *node, uint64_t input, uint64_t weight,
                                      uint64_t output, uint64_t bias, uint64_t pp) {
    if (node == nullptr) return HAL_FAIL;
    // Zero means "keep the node's present offset", so only non-zero values enter the mask.
    const uint32_t which = (input ? KESU_HAL_OFF_IN : 0) | (weight ? KESU_HAL_OFF_WGT : 0) |
                           (output ? KESU_HAL_OFF_OUT : 0);
    if (kesu_hal_set_node_offsets(node, which, input, weight, output, 0, 0) != HAL_SUCCESS) return HAL_FAIL;
    KESU_HAL_ENSURE(bias % 32 == 0 && pp % 32 == 0, HAL_FAIL, "Invalid Bias or PP address [%x, %x]\n", (unsigned)bias,
                    (unsigned)pp);
    const uint32_t extra = (bias ? KESU_HAL_OFF_BIAS : 0) | (pp ? KESU_HAL_OFF_PP : 0);
    return kesu_hal_set_node_offsets(node, extra, 0, 0, 0, bias, pp);
}

HAL_RESULT update_client_op_ptrs(kesu_hal_client_op_list *op, uint64_t input, uint64_t output, uint64_t weight) {
    if (op == nullptr) return HAL_FAIL;
    uint32_t in32, out32, w32;
    // All three addresses are converted before any is stored, so a failed conversion leaves the
    // op's pointers as they were.
    if (kesu_hal_addr32(input, &in32) != HAL_SUCCESS || kesu_hal_addr32(output, &out32) != HAL_SUCCESS ||
        kesu_hal_addr32(weight, &w32) != HAL_SUCCESS)
        return HAL_FAIL;
    op->in_tensor_data = in32;
    op->out_tensor_data = out32;
    op->wgt_tensor_data = w32;
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_softmax_layernorm_setio(kesu_hal_client_op_list *op, kesu_hal_job_set_t *job_set, uint64_t input,
                                            uint64_t output, uint64_t beta, uint64_t gamma) {
    if (op == nullptr || job_set == nullptr || job_set->virt_addrs == nullptr) return HAL_FAIL;
    const uint32_t nodes = kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op);
    kesu_config_virt_addr_info_t *second = job_set->virt_addrs->next_virt_addr_info_ptr;
    if (second != nullptr && nodes > 1) {
        // The second node is the first column node when k is at least 1. Its parameter offset is
        // 0, so its present fields are the bases of beta and gamma. They must be read before the
        // walk overwrites them.
        if (beta == 0) beta = second->biasAddr;
        if (gamma == 0) gamma = second->batchNormParamAddr;
    }
    // An address left 0 (a buffer not given) stays unwritten; so do the column
    // nodes of a group whose output starts at 0.
    const HAL_RESULT r = kesu_hal_softmax_layernorm_walk(op, job_set, [&](const kesu_hal_smln_place &p) {
        if (!p.column) return kesu_hal_update_virt_addrs(p.node, input + p.in, 0, output + p.out, 0, 0);
        const uint64_t col = output + p.row_out != 0 ? output + p.in : 0;
        // Parameters advance 4 bytes per column: after a node with K = 16, beta 0x1000 becomes
        // 0x1040 for the next. With an aligned base, the 32-byte check rejects a following node
        // after K = 12, at offset 48.
        return kesu_hal_update_virt_addrs(p.node, col, 0, col, beta ? beta + p.param : 0, gamma ? gamma + p.param : 0);
    });
    if (r != HAL_SUCCESS) return HAL_FAIL;
    return update_client_op_ptrs(op, input, output, op->wgt_tensor_data);
}

HAL_RESULT kesu_hal_softmax_layernorm_ubuf_sb_init(kesu_hal_client_op_list *op) {
    const uint32_t k = kesu_hal_softmax_layernorm_get_num_k_jobs(op);
    const uint8_t in = kesu_hal_get_sb_en_flag(op->offline_meta, 1, 0);
    const uint8_t out = kesu_hal_get_sb_en_flag(op->offline_meta, 0, 0);
    kesu_hal_node_cursor cur(op->job_set, kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op));
    while (!cur.done()) {
        HAL_RESULT r = hw_cfg_set_ubuf_sb_flags(cur.node->config_ptr, in, 0, out);
        if (r != HAL_SUCCESS) return r;
        cur.next();
        for (uint32_t j = 0; j < k && !cur.done(); j++, cur.next()) {
            // A column node reads back what its row node wrote, so its input takes the output's
            // flag: in = 1, out = 0 gives the row node 1, 0, 0 and its columns 0, 0, 0.
            r = hw_cfg_set_ubuf_sb_flags(cur.node->config_ptr, out, 0, out);
            if (r != HAL_SUCCESS) return r;
        }
    }
    return HAL_SUCCESS;
}
