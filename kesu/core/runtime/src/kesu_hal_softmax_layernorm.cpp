// Softmax and layer-norm ops of the offline path. Their node lists are groups
// of one row node (reading the input) followed by k column nodes working in
// place on the output; the offsets are written when buffers are bound.
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hal_walk.h"
#include "kesu_hw_cfg_intf.h"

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
    const uint32_t which = (input ? KESU_HAL_OFF_IN : 0) | (weight ? KESU_HAL_OFF_WGT : 0) |
                           (output ? KESU_HAL_OFF_OUT : 0);
    if (kesu_hal_set_node_offsets(node, which, input, weight, output, 0, 0) != HAL_SUCCESS) return HAL_FAIL;
    if (bias % 32 != 0 || pp % 32 != 0) {
        kesu_hal_err("Invalid Bias or PP address [%x, %x]\n", (unsigned)bias, (unsigned)pp);
        return HAL_FAIL;
    }
    const uint32_t extra = (bias ? KESU_HAL_OFF_BIAS : 0) | (pp ? KESU_HAL_OFF_PP : 0);
    return kesu_hal_set_node_offsets(node, extra, 0, 0, 0, bias, pp);
}

HAL_RESULT update_client_op_ptrs(kesu_hal_client_op_list *op, uint64_t input, uint64_t output, uint64_t weight) {
    if (op == nullptr) return HAL_FAIL;
    uint32_t in32, out32, w32;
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
    const uint32_t k = kesu_hal_softmax_layernorm_get_num_k_jobs(op);
    const uint32_t nodes = kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op);
    kesu_config_virt_addr_info_t *second = job_set->virt_addrs->next_virt_addr_info_ptr;
    if (second != nullptr && nodes > 1) {
        if (beta == 0) beta = second->biasAddr;
        if (gamma == 0) gamma = second->batchNormParamAddr;
    }
    kesu_hal_node_cursor cur(job_set, nodes);
    uint64_t in_cur = input, out_cur = output;
    while (!cur.done()) {
        const Kesu_HW_Config_V6 *row = cur.cfg();
        const uint64_t times = (uint64_t)hw_cfg_get_repeat_cnt(row) + 1;
        const uint64_t n = hw_cfg_get_N(row);
        const uint64_t s_in = hw_cfg_get_in_row_stride(row);
        if (kesu_hal_update_virt_addrs(cur.node, in_cur, 0, out_cur, 0, 0) != HAL_SUCCESS) return HAL_FAIL;
        cur.next();
        uint64_t col = out_cur, b = beta, g = gamma, s_out = hw_cfg_get_out_row_stride(row);
        for (uint32_t j = 0; j < k && !cur.done(); j++, cur.next()) {
            const Kesu_HW_Config_V6 *c = cur.cfg();
            if (kesu_hal_update_virt_addrs(cur.node, col, 0, col, b, g) != HAL_SUCCESS) return HAL_FAIL;
            const uint64_t kk = hw_cfg_get_K(c);
            if (col) col += kk * hw_cfg_get_in_bw(c) / 8;
            if (b) b += kk * 4;
            if (g) g += kk * 4;
            s_out = hw_cfg_get_out_row_stride(c);
        }
        in_cur += n * s_in * times;
        out_cur += n * times * s_out;
    }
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
            r = hw_cfg_set_ubuf_sb_flags(cur.node->config_ptr, out, 0, out);
            if (r != HAL_SUCCESS) return r;
        }
    }
    return HAL_SUCCESS;
}
