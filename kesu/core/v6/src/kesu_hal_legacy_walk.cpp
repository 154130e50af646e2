// Walks over node lists and job sets, joining of sub-ops into one op, the
// loopback decision at the seam of two linked ops, and the sub-job driver
// through which the recurrent and normalisation configurators size and build
// their GEMM and element-wise parts.
#include <cstring>

#include "kesu_hal_legacy_internal.h"
#include "kesu_hal_legacy_utils.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy {
namespace {

// Used with raw operation type numbers, so the sets written at the call sites must match the
// hardware's numbering.
bool in_list(uint32_t t, std::initializer_list<uint32_t> set) {
    for (uint32_t v : set)
        if (v == t) return true;
    return false;
}
bool is_ew_node(uint32_t t) { return kesu_op_is_elemwise(t); }
bool is_conv_node(uint32_t t) { return kesu_op_is_tensor_in(t); }

uint32_t field(const Kesu_HW_Config_V6 *c, kesu_cfg_field f) { return kesu_cfg_field_get_bits(c, f); }

// The node count a sub-op keeps in its op_list field.
uint32_t sub_op_nodes(const kesu_hal_cfg *op) {
    // In a sub-op the op_list field is a plain integer stored as a pointer. It must be read
    // through this helper and never dereferenced.
    return (uint32_t)reinterpret_cast<uintptr_t>(op->op_list);
}

// Fills dest with a copy of s that starts idx nodes in. For hardware sets the caller must already
// have walked rec to that node; for software sets the list is walked here. The next link is kept,
// so dest still leads to the later sets.
void jump_to_set(kesu_hal_job_set_t *s, kesu_hal_job_set_t *dest, kesu_config_virt_addr_info_t *rec, uint32_t idx) {
    *dest = *s;
    dest->num_jobs = (uint16_t)(s->num_jobs - idx);
    if (is_hw_set(s)) {
        dest->virt_addrs = rec;
        // job_list is moved along with the record, as the configuration address in units of 64
        // bytes.
        if (rec != nullptr && rec->config_ptr != nullptr)
            dest->job_list = (uint32_t)(reinterpret_cast<uintptr_t>(rec->config_ptr) / 64u);
    } else {
        auto *j = static_cast<SW_JOB_base_t *>(s->sw_job_list);
        for (uint32_t i = 0; j != nullptr && i < idx; i++) j = j->next;
        dest->sw_job_list = j;
    }
}

}  // namespace

// ---- Walks ---------------------------------------------------------------------------------------

kesu_config_virt_addr_info_t *kesu_hal_advance_virt_addr_list_by_legacy(kesu_config_virt_addr_info_t *rec, uint16_t n) {
    // Stepping past the end gives null, and so does stepping by exactly the list length.
    for (uint32_t i = 0; i < n && rec != nullptr; i++) rec = rec->next_virt_addr_info_ptr;
    return rec;
}

// Moves to the next hardware node, crossing into a later job set when the current record list
// ends. Both the set and the record pointer are updated, so a caller can loop with the same two
// variables.
HAL_RESULT kesu_hal_advance_virt_addr_legacy(kesu_hal_job_set_t **job_set, kesu_config_virt_addr_info_t **rec) {
    if (job_set == nullptr || rec == nullptr || *rec == nullptr || *job_set == nullptr) return HAL_FAIL;
    if ((*rec)->next_virt_addr_info_ptr != nullptr) {
        *rec = (*rec)->next_virt_addr_info_ptr;
        return HAL_SUCCESS;
    }
    uint32_t n = 0;
    for (kesu_hal_job_set_t *s = (*job_set)->next; s != nullptr && n < kMaxWalk; s = s->next, n++) {
        // Software sets and sets without records are passed over, so the walk lands only on real
        // hardware nodes.
        if (!is_hw_set(s) || s->virt_addrs == nullptr) continue;
        *job_set = s;
        *rec = s->virt_addrs;
        return HAL_SUCCESS;
    }
    *rec = nullptr;
    // At the end the record is null and the job set pointer still names the last set visited.
    return HAL_FAIL;
}

// Skips n nodes across job sets and writes the rest to dest. From a view of 3 nodes followed by a
// set of 4, n = 5 uses up the first set, goes 2 into the second and leaves 2 nodes.
HAL_RESULT kesu_hal_advance_nodes_in_jobset_legacy(const kesu_hal_job_set_t *view, uint16_t n, kesu_hal_job_set_t *dest) {
    if (view == nullptr || dest == nullptr) return HAL_FAIL;
    // Works on a local copy, so the caller's view is unchanged and its trimmed num_jobs is
    // respected.
    kesu_hal_job_set_t cur = *view;
    kesu_hal_job_set_t *s = &cur;
    kesu_config_virt_addr_info_t *rec = is_hw_set(s) ? s->virt_addrs : nullptr;
    uint32_t idx = 0;
    for (uint32_t step = 0; step < n; step++) {
        idx++;
        if (idx < s->num_jobs) {
            if (rec != nullptr) rec = rec->next_virt_addr_info_ptr;
            continue;
        }
        s = s->next;
        if (s == nullptr) {
            // Landing exactly on the end is a success with an empty dest. For a single set of 3
            // nodes, n = 3 leaves 0 and succeeds, while n = 4 leaves 1 and fails.
            const uint32_t left = n - step - 1u;
            std::memset(dest, 0, sizeof(*dest));
            if (left == 0) return HAL_SUCCESS;
            kesu_hal_err("kesu_hal_advance_virt_addr_list: Failed to advance by %u nodes", left);
            return HAL_FAIL;
        }
        rec = is_hw_set(s) ? s->virt_addrs : nullptr;
        idx = 0;
    }
    jump_to_set(s, dest, rec, idx);
    // The record list ended before the count did, so the result is reported as empty.
    if (is_hw_set(s) && rec == nullptr) dest->num_jobs = 0;
    return HAL_SUCCESS;
}

// Finds the first record of op number op_idx. It moves *rec on from the previous op, so it must be
// called in op order with the same rec: with list counts 3 and 2, the call for op 1 moves 3
// records on. After a split the set's first record is taken instead, and the flag is cleared.
HAL_RESULT kesu_hal_get_hw_sw_job_info(uint8_t *is_curr_op_split, const kesu_hal_job_set_t *job_set,
                                       const num_jobs_t *list, uint16_t op_idx, kesu_config_virt_addr_info_t **rec) {
    if (is_curr_op_split == nullptr || job_set == nullptr || list == nullptr || rec == nullptr) return HAL_FAIL;
    if (*is_curr_op_split)
        *rec = job_set->virt_addrs;
    else if (op_idx > 0)
        *rec = kesu_hal_advance_virt_addr_list_by_legacy(*rec, list[op_idx - 1].num_hw_jobs);
    *is_curr_op_split = 0;
    return HAL_SUCCESS;
}

Kesu_HW_Config_V6 *kesu_hal_get_hw_cfg_ptr_legacy(const kesu_hal_job_set_t *job_set) {
    if (job_set == nullptr || !is_hw_set(job_set) || job_set->virt_addrs == nullptr) return nullptr;
    return job_set->virt_addrs->config_ptr;
}

// Gives null when the last job set is a software one, even if earlier sets hold hardware nodes. It
// follows the record links and not num_jobs, so the record list must end in null.
kesu_config_virt_addr_info_t *get_last_virt_addr(kesu_hal_job_set_t *first) {
    kesu_hal_job_set_t *last = get_last_job_set(first, nullptr);
    if (last == nullptr || !is_hw_set(last)) return nullptr;
    kesu_config_virt_addr_info_t *r = last->virt_addrs;
    for (uint32_t n = 0; r != nullptr && r->next_virt_addr_info_ptr != nullptr && n < kMaxWalk; n++)
        r = r->next_virt_addr_info_ptr;
    return r;
}

Kesu_HW_Config_V6 *get_last_hw_job_cfg(kesu_hal_job_set_t *first) {
    kesu_config_virt_addr_info_t *r = get_last_virt_addr(first);
    return r ? r->config_ptr : nullptr;
}

// ---- Joining sub-ops ------------------------------------------------------------------------------

HAL_RESULT kesu_hal_join_sub_ops(kesu_hal_cfg *op1, kesu_hal_cfg *op2) {
    // The two ops are not alike: op1 must have a real op entry, while the op_list of op2 is a node
    // count. Swapping them would dereference that count.
    if (op1 == nullptr || op2 == nullptr || op1->op_list == nullptr || op2->job_set == nullptr) return HAL_FAIL;
    kesu_hal_job_set_t *last = get_last_job_set(op1->job_set, nullptr);
    if (last == nullptr) return HAL_FAIL;
    // Process scratch takes the larger need and not the sum.
    if (op2->process_scratch_mem_size > op1->process_scratch_mem_size)
        op1->process_scratch_mem_size = op2->process_scratch_mem_size;
    // Counted before the linking decision, because both ways of joining add the same nodes.
    op1->op_list->num_jobs = (uint16_t)(op1->op_list->num_jobs + sub_op_nodes(op2));
    kesu_hal_job_set_t *s2 = op2->job_set;
    // A software set at the end gives no tail, which leads to the plain append below.
    kesu_config_virt_addr_info_t *tail = is_hw_set(last) ? get_last_virt_addr(last) : nullptr;
    Kesu_HW_Config_V6 *x = tail ? tail->config_ptr : nullptr;
    Kesu_HW_Config_V6 *y = kesu_hal_get_hw_cfg_ptr_legacy(s2);
    // When linkable, op2's first set is absorbed into op1's last. Sets of 2 and 3 joined with sets
    // of 4 and 1 become 2, 7 and 1, so 2 + 2 - 1 = 3 sets; without linking they stay four.
    if (x != nullptr && y != nullptr && kesu_hw_is_job_within_op_linkable(x, y)) {
        const uint64_t next = reinterpret_cast<uintptr_t>(y);
        if (hw_cfg_set_nextCfg(x, &next, 0) != ::HAL_SUCCESS) return HAL_FAIL;
        last->num_jobs = (uint16_t)(last->num_jobs + s2->num_jobs);
        tail->next_virt_addr_info_ptr = s2->virt_addrs;
        // Skips s2, whose nodes now belong to last, so they are not reached twice.
        last->next = s2->next;
        // op 2's later job sets now follow op 1's.
        if (op2->num_job_sets > 1) op1->num_job_sets = (uint16_t)(op1->num_job_sets + op2->num_job_sets - 1);
    } else {
        last->next = s2;
        op1->num_job_sets = (uint16_t)(op1->num_job_sets + op2->num_job_sets);
    }
    return HAL_SUCCESS;
}

// ---- Loopback at the seam of two linked ops ---------------------------------------------------

namespace {

// A convolution-family node that reads or writes (per `f`) its rows in
// reverse order in memory.
bool reverses_rows(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) {
    // The type is tested first, so other node types never count as reversed whatever the field
    // holds.
    return kesu_op_is_tensor_in(hw_cfg_get_op_type(cfg)) && kesu_cfg_field_get_bits(cfg, f) != 0;
}

}  // namespace

// Decides whether op1's last node x can hand its output straight to op2's first node y. Each early
// return leaves x unchanged; fields are written only after all the tests have passed.
void enable_output_local_fwd(Kesu_HW_Config_V6 *x, kesu_hal_cfg *op2, uint32_t out_addr1, uint32_t in_addr2,
                             kesu_hal_client_op_list_legacy *last_entry1, uint8_t keep_output) {
    Kesu_HW_Config_V6 *y = op2 ? kesu_hal_get_hw_cfg_ptr_legacy(op2->job_set) : nullptr;
    if (x == nullptr || y == nullptr || last_entry1 == nullptr) return;
    // The addresses must agree both in the two configurations and in the values passed by the
    // caller.
    if (hw_cfg_get_in_addr(y) != hw_cfg_get_out_addr(x) || out_addr1 != in_addr2) return;
    // A repeated node on either side rules loopback out.
    if (hw_cfg_get_repeat_cnt(x) != 0 || hw_cfg_get_repeat_cnt(y) != 0) return;
    uint8_t x_in = 0, x_out = 0, y_in = 0, y_out = 0;
    hw_cfg_get_compression_params(x, &x_in, &x_out);
    hw_cfg_get_compression_params(y, &y_in, &y_out);
    // Compressed data at the seam, written by x or expected by y, rules loopback out.
    if (x_out || y_in) return;
    const uint32_t xt = hw_cfg_get_op_type(x), yt = hw_cfg_get_op_type(y);
    if (is_ew_node(yt) && (field(y, KESU_CFG_Layer_norm_en) || field(y, KESU_CFG_softmax_en))) return;
    if (field(x, KESU_CFG_scratch_buf_wr_en)) return;
    // Rows are reversed only in transfers to and from memory: loopback would
    // hand op 2 op 1's rows in their computed order.
    if (reverses_rows(x, KESU_CFG_dma_wr_row_reverse) || reverses_rows(y, KESU_CFG_dma_rd_row_reverse)) return;

    // Where one side is a matrix and the other a tensor, loopback is considered only if both ops
    // are a single node, and a mapping check must then agree.
    const bool one_node = last_entry1->num_jobs == 1 && op2->op_list != nullptr && op2->op_list->num_jobs == 1;
    const bool equal_n = field(x, KESU_CFG_N) == field(y, KESU_CFG_N);
    const bool m_is_k = field(x, KESU_CFG_M) == field(y, KESU_CFG_K);
    const bool equal_k = field(x, KESU_CFG_K) == field(y, KESU_CFG_K);
    bool yes = false;
    if (xt == GEMM_V2_OP || xt == GEMM_DIAG_WGT_OP) {
        // Matrix to matrix: the output width M of x must equal the input width K of y, with the
        // same row count N. For example, M = 256 and N = 8 need K = 256 and N = 8 in y.
        if (in_list(yt, {2, 7, 8, 9, 11, 13, 18, 19})) yes = m_is_k && equal_n;
        else if (is_conv_node(yt)) yes = one_node && check_matrix2tensor_map(x, y, 1);
    } else if (xt == GEMV_V2_OP) {
        if (in_list(yt, {3, 7, 8, 9, 13, 18, 19})) yes = m_is_k && equal_n;
        else if (is_conv_node(yt)) yes = one_node && check_matrix2tensor_map(x, y, 1);
    } else if (in_list(xt, {4, 5, 6, 12, 14, 15, 16, 17})) {
        const kesu_hal_chain_steps &c = kesu_hal_legacy_dispatch()->chain;
        // The convolution configurator can veto loopback for this entry; without such a hook the
        // size checks alone decide.
        if (c.conv_no_output_loopback != nullptr && c.conv_no_output_loopback(last_entry1)) return;
        if (is_conv_node(yt)) yes = one_node && check_conv_input_size_for_loopback(x, y);
        else if (is_ew_node(yt) || yt <= 3) yes = one_node && check_tensor2matrix_map(x, y, 1);
    } else if (in_list(xt, {7, 8, 9, 18, 19})) {
        // Element-wise nodes are compared by K instead of M, because K is the field this branch
        // takes as their output width.
        if (in_list(yt, {0, 1, 2, 3, 7, 8, 9, 11, 13, 18, 19})) yes = equal_k && equal_n;
        else if (is_conv_node(yt)) yes = one_node && check_matrix2tensor_map(x, y, 1);
    } else if (xt == ROW_WISE_DOT_PRODUCT) {
        // Only K is compared for this type, not N.
        if (in_list(yt, {3, 7, 8, 9, 13, 18, 19})) yes = equal_k;
    } else {
        kesu_hal_err("enable_output_local_fwd(): unsupported op type %d\n", (int)xt);
        return;
    }
    if (!yes) return;
    kesu_cfg_field_set(x, KESU_CFG_loopback_en, 1);
    hw_cfg_set_arb_lock(x);
    const bool recurrent = last_entry1->layer_type == KESU_HAL_LSTM || last_entry1->layer_type == KESU_HAL_GRU;
    // Sets output_en as well when the caller wants to keep the output, or when op1 is recurrent.
    if (keep_output || recurrent) kesu_cfg_field_set(x, KESU_CFG_output_en, 1);
    // The format depends on the consumer y. For the convolution types listed, the low bit of the
    // left padding decides: padding 1 gives format 1, padding 2 gives format 0.
    const bool fmt1 = in_list(yt, {3, 7, 8, 9, 13, 18, 19}) ||
                      (in_list(yt, {4, 5, 6, 10, 12, 15, 16, 17}) && (field(y, KESU_CFG_conv_padding_l_val) & 1u));
    kesu_cfg_field_set(x, KESU_CFG_loopback_format, fmt1 ? 1 : 0);
}

// ---- The sub-job driver ------------------------------------------------------------------------

HAL_RESULT kesu_hal_call_get_req_init(kesu_hal_cfg *op, void *layer, KESU_HAL_LAYER_TYPE type,
                                      Kesu_HAL_SimpleMemMgr *smm, Kesu_HAL_SimpleMemMgr *smm_cfg,
                                      Kesu_HAL_SimpleMemMgr *smm_coproc, kesu_hal_op_req *op_req,
                                      buf_update_type_t step, uint16_t *num_hw_jobs, uint8_t is_sub_op,
                                      uint8_t extn_cfg) {
    // Sends one sub-job to the GEMM or element-wise builder. The GET_REQ step sizes it and adds
    // the result to op_req; every other step builds it with the memory managers passed in.
    if (layer == nullptr || op_req == nullptr) return HAL_FAIL;
    const kesu_hal_sub_builders &b = kesu_hal_legacy_dispatch()->sub;
    const bool gemm = type == KESU_HAL_GEMM_SUPER;
    // Diagonal GEMM is excluded here and does not match gemm either, so it is refused below.
    const bool elem = kesu_hal_layer_is_elemwise(type) && type != KESU_HAL_DIAG_GEMM;
    if (!gemm && !elem) return HAL_FAIL;
    if (step != GET_REQ) {
        if (gemm && b.gemm_init_sub_op != nullptr)
            return b.gemm_init_sub_op(layer, op_req, smm, smm_cfg, smm_coproc, op, type, num_hw_jobs, is_sub_op,
                                      nullptr, extn_cfg);
        if (elem && b.elemwise_init != nullptr)
            return b.elemwise_init(op, type, static_cast<elemwise_op *>(layer), smm, smm_cfg, smm_coproc, op_req,
                                   num_hw_jobs, is_sub_op, nullptr);
        // Reached when the builder for this kind is not registered in the dispatch table.
        kesu_hal_err("kesu_hal_call_get_req_init(): no builder for layer %d", (int)type);
        return HAL_UNSUPPORTED_LAYER;
    }
    // Sizes go into a fresh local request, so one sub-job's needs can be merged by different rules
    // and a failure leaves op_req unchanged.
    kesu_hal_op_req local{};
    // Passed on so that the sizing knows whether packets were asked for.
    local.alloc_coproc_mem = op_req->alloc_coproc_mem;
    HAL_RESULT r;
    if (gemm && b.gemm_get_req != nullptr) {
        r = b.gemm_get_req(layer, &local, type, is_sub_op, extn_cfg);
    } else if (elem && b.elemwise_get_req != nullptr) {
        r = b.elemwise_get_req(static_cast<elemwise_op *>(layer), &local, type, is_sub_op);
    } else {
        kesu_hal_err("kesu_hal_call_get_req_init(): no builder for layer %d", (int)type);
        return HAL_UNSUPPORTED_LAYER;
    }
    if (r != HAL_SUCCESS) return r;
    // Static, configuration and packet memory add up over the sub-jobs, while scratch keeps the
    // maximum. Static needs of 100 and 50 with scratch needs of 80 and 30 give 150 and 80.
    op_req->static_mem_size += local.static_mem_size;
    op_req->cfg_mem_size += local.cfg_mem_size;
    op_req->coproc_mem_size += local.coproc_mem_size;
    if (local.init_scratch_mem_size > op_req->init_scratch_mem_size)
        op_req->init_scratch_mem_size = local.init_scratch_mem_size;
    if (local.process_scratch_size > op_req->process_scratch_size)
        op_req->process_scratch_size = local.process_scratch_size;
    return HAL_SUCCESS;
}

}  // namespace hal_legacy
