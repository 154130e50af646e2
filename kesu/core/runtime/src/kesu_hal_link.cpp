// Linking, commit, re-translation and the walks over job sets of the offline
// path.
#include <cstring>

#include "kesu_hal_log.h"
#include "kesu_hal_op.h"
#include "kesu_hal_process.h"
#include "kesu_hal_recurrent.h"
#include "kesu_hw_cfg_intf.h"
#include "kesu_hw_cfg_rules.h"

namespace {

// Most ops one chain may hold; a longer chain (or a cycle) is refused.
constexpr uint32_t kMaxChainOps = 65535;

kesu_hal_client_op_list *chain_last_op(kesu_hal_client_op_list *head, const kesu_hal_client_op_list *unwanted,
                                       bool *contains) {
    *contains = false;
    kesu_hal_client_op_list *op = head;
    for (uint32_t n = 0; op != nullptr; n++) {
        if (op == unwanted) *contains = true;
        if (op->next == nullptr) return op;
        if (n >= kMaxChainOps) return nullptr;
        op = op->next;
    }
    return nullptr;
}

kesu_hal_job_set_t *last_job_set(kesu_hal_job_set_t *set) {
    for (uint32_t n = 0; set != nullptr && set->next != nullptr; n++) {
        if (n >= kMaxChainOps) return nullptr;
        set = set->next;
    }
    return set;
}

// A convolution-family node that reads or writes (per `f`) its rows in
// reverse order in memory; other nodes reverse no rows.
bool reverses_rows(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) {
    return kesu_op_is_tensor_in(hw_cfg_get_op_type(cfg)) && kesu_cfg_field_get_bits(cfg, f) != 0;
}

// Loopback hands the producer's last node's output to the consumer's first
// node inside the core. The loopback decision judges the pair with the
// addresses the two nodes are bound to (offsets into their op's buffers on
// this path): the consumer must take exactly what the producer's last node
// writes, at the width it was written: looped back, the core hands over the
// bytes of the producer's output (in the consumer's layout), which the
// consumer reads at its own width and signedness just as it would read them
// from memory. Of the same width, elements of other signedness therefore give
// the same results linked as unlinked; of another width they would not.
// The producer's last node also names the form the bytes take on the way (a
// format cast), which the consumer's first node must be able to take: the
// core fails the job at every run otherwise. A refusal names both layers.
HAL_RESULT check_loopback_pair(const kesu_hal_client_op_list *producer, const kesu_config_virt_addr_info_t *last_node,
                               const kesu_hal_client_op_list *consumer, const kesu_config_virt_addr_info_t *first_node) {
    Kesu_HW_Config_V6 p = *last_node->config_ptr, c = *first_node->config_ptr;
    if (hw_cfg_get_out_bw(&p) != hw_cfg_get_in_bw(&c)) {
        kesu_hal_err("Layer %u cannot loop its output back into layer %u: the first node of layer %u reads %u-bit %s "
                     "elements, the last node of layer %u writes %u-bit %s ones\n",
                     (unsigned)producer->layer_index, (unsigned)consumer->layer_index, (unsigned)consumer->layer_index,
                     (unsigned)hw_cfg_get_in_bw(&c), hw_cfg_get_in_type(&c) ? "signed" : "unsigned",
                     (unsigned)producer->layer_index, (unsigned)hw_cfg_get_out_bw(&p),
                     hw_cfg_get_out_type(&p) ? "signed" : "unsigned");
        return HAL_FAIL;
    }
    uint8_t answer = 0;
    const bool placed = hw_cfg_set_out_addr(&p, last_node->outputAddr) == HAL_SUCCESS &&
                        hw_cfg_set_in_addr(&c, first_node->inputAddr) == HAL_SUCCESS;
    if (!placed || hw_cfg_get_out_addr(&p) != last_node->outputAddr || hw_cfg_get_in_addr(&c) != first_node->inputAddr ||
        hw_cfg_get_loopback_info(&p, &c, &answer, 0) != HAL_SUCCESS || answer != 1) {
        kesu_hal_err("Layer %u cannot loop its output back into layer %u: the first node of layer %u does not take "
                     "exactly what the last node of layer %u writes\n",
                     (unsigned)producer->layer_index, (unsigned)consumer->layer_index, (unsigned)consumer->layer_index,
                     (unsigned)producer->layer_index);
        return HAL_FAIL;
    }
    // The form the model's own node asks for (the decision above judged the
    // pair on a copy), not the one the decision would have chosen.
    p = *last_node->config_ptr;
    const uint32_t cast = kesu_cfg_field_get_bits(&p, KESU_CFG_lb_format_cast_en);
    const uint32_t format = kesu_cfg_field_get_bits(&p, KESU_CFG_loopback_format);
    if (!kesu_loopback_taken(hw_cfg_get_op_type(&p), cast, format, hw_cfg_get_op_type(&c))) {
        kesu_hal_err("Layer %u cannot loop its output back into layer %u: the last node of layer %u (type %u) hands "
                     "it over %s (format %u), which the first node of layer %u (type %u) cannot take\n",
                     (unsigned)producer->layer_index, (unsigned)consumer->layer_index, (unsigned)producer->layer_index,
                     (unsigned)hw_cfg_get_op_type(&p), cast ? "cast" : "uncast", (unsigned)format,
                     (unsigned)consumer->layer_index, (unsigned)hw_cfg_get_op_type(&c));
        return HAL_FAIL;
    }
    return HAL_SUCCESS;
}

bool is_recurrent(const kesu_hal_client_op_list *op) {
    return op->layer_type == KESU_HAL_LSTM || op->layer_type == KESU_HAL_GRU;
}

// A recurrent op whose steps run as two job sets re-aimed step by step runs
// through its own step loop, which takes the op alone: a linked job would run
// the two sets once each and what is linked behind them never. Such a pair is
// refused, so both ops run on their own.
HAL_RESULT check_steps_apart(const kesu_hal_client_op_list *producer, const kesu_hal_client_op_list *consumer) {
    const kesu_hal_client_op_list *looped = kesu_hal_is_multi_seq_recurrent_wo_rpt_ll(producer) ? producer
                                            : kesu_hal_is_multi_seq_recurrent_wo_rpt_ll(consumer) ? consumer
                                                                                                 : nullptr;
    if (looped == nullptr) return HAL_SUCCESS;
    kesu_hal_err("Layer %u cannot be linked with layer %u: the %s op of layer %u runs its steps as job sets of "
                 "their own, one step at a time\n",
                 (unsigned)producer->layer_index, (unsigned)consumer->layer_index,
                 looped->layer_type == KESU_HAL_GRU ? "GRU" : "LSTM", (unsigned)looped->layer_index);
    return HAL_FAIL;
}

// Loopback without write-back leaves the producer's last output in memory
// unwritten. That is sound only when nothing reads it there: a consumer of
// more than one node may read it again past its first node, and a recurrent
// op reads its own output back (the h of the step before, the state a
// stateful layer carries into its next run). Those pairs keep the write.
bool output_read_again(const kesu_hal_client_op_list *producer, const kesu_hal_client_op_list *consumer,
                       const kesu_hal_job_set_t *consumer_set) {
    return is_recurrent(producer) || is_recurrent(consumer) || consumer_set->num_jobs > 1 ||
           consumer_set->next != nullptr;
}

// The bits of a node configuration the linking may edit besides the next
// pointer and the last-node bits: loopback, output write, the arbiter lock
// and its repeat form; and a mark that they were saved.
constexpr uint8_t kLinkBitsSaved = 0x80;
constexpr kesu_cfg_field kLinkFields[] = {KESU_CFG_loopback_en, KESU_CFG_output_en, KESU_CFG_arb_lock_en,
                                          KESU_CFG_rpt_ARB_lock_en};

uint8_t link_bits_of(const Kesu_HW_Config_V6 *cfg) {
    uint8_t bits = kLinkBitsSaved;
    for (uint32_t i = 0; i < sizeof(kLinkFields) / sizeof(kLinkFields[0]); i++)
        if (kesu_cfg_field_get_bits(cfg, kLinkFields[i]) != 0) bits = (uint8_t)(bits | (1u << i));
    return bits;
}

}  // namespace

bool kesu_hal_op_link_own_bits(const kesu_hal_client_op_list *op, uint8_t *bits, Kesu_HW_Config_V6 **edited) {
    if (op == nullptr || bits == nullptr || edited == nullptr || (op->link_own_bits & kLinkBitsSaved) == 0 ||
        op->job_set == nullptr || op->job_set->virt_addrs == nullptr)
        return false;
    *bits = op->link_own_bits;
    *edited = op->job_set->virt_addrs->config_ptr + op->link_edited_node;
    return true;
}

void kesu_hal_restore_link_bits(Kesu_HW_Config_V6 *cfg, uint8_t bits) {
    if (cfg == nullptr || (bits & kLinkBitsSaved) == 0) return;
    for (uint32_t i = 0; i < sizeof(kLinkFields) / sizeof(kLinkFields[0]); i++)
        kesu_cfg_field_set(cfg, kLinkFields[i], (bits >> i) & 1u);
}

uint8_t kesu_hal_link_merges(const kesu_hal_client_op_list *head, const kesu_hal_client_op_list *second, uint8_t type) {
    if (type == KESU_HAL_LINK_NONE) return 0;
    if (type != KESU_HAL_LINK_CHAINED) return 1;
    return kesu_hal_op_is_using_ubuf(head) && kesu_hal_op_is_using_ubuf(second) &&
           meta_ubuf_layer_type(second->offline_meta) != 1;
}

void kesu_hal_advance_virt_addr(kesu_hal_job_set_t **job_set, kesu_config_virt_addr_info_t **node) {
    if (job_set == nullptr || node == nullptr || *job_set == nullptr || *node == nullptr) {
        if (node) *node = nullptr;
        return;
    }
    // The last node of a set is the set's num_jobs-th record; the record chain
    // may continue into a merged op, so the set's count decides.
    kesu_hal_job_set_t *set = *job_set;
    kesu_config_virt_addr_info_t *last = kesu_hal_advance_virt_addr_list_by(set->virt_addrs, set->num_jobs - 1u);
    if (set->num_jobs == 0 || *node == last) {
        kesu_hal_job_set_t *next = set->next;
        while (next != nullptr && next->num_jobs == 0) next = next->next;
        *job_set = next;
        *node = next ? next->virt_addrs : nullptr;
        return;
    }
    *node = (*node)->next_virt_addr_info_ptr;
}

kesu_config_virt_addr_info_t *kesu_hal_advance_virt_addr_list_by(kesu_config_virt_addr_info_t *node, uint32_t count) {
    for (uint32_t i = 0; i < count && node != nullptr; i++) node = node->next_virt_addr_info_ptr;
    return node;
}

HAL_RESULT kesu_hal_advance_nodes_in_jobset(const kesu_hal_job_set_t *job_set, uint32_t count,
                                            kesu_hal_job_set_t *dest) {
    if (job_set == nullptr || dest == nullptr) return HAL_FAIL;
    const kesu_hal_job_set_t *set = job_set;
    uint32_t left = count;
    for (uint32_t n = 0; left >= set->num_jobs && set->next != nullptr && n < kMaxChainOps; n++) {
        left -= set->num_jobs;
        set = set->next;
    }
    std::memset(dest, 0, sizeof(*dest));
    KESU_HAL_ENSURE(left <= set->num_jobs, HAL_FAIL, "kesu_hal_advance_virt_addr_list: Failed to advance by %u nodes\n",
                    count);
    if (left == set->num_jobs) return HAL_SUCCESS;  // exactly past the last node: empty
    kesu_config_virt_addr_info_t *rec = kesu_hal_advance_virt_addr_list_by(set->virt_addrs, left);
    KESU_HAL_ENSURE(rec != nullptr, HAL_FAIL, "kesu_hal_advance_virt_addr_list: Failed to advance by %u nodes\n",
                    count);
    dest->job_list_type = set->job_list_type;
    dest->virt_addrs = rec;
    dest->job_list = (uint32_t)(reinterpret_cast<uintptr_t>(rec->config_ptr) / KESU_HW_CFG_ALIGN);
    dest->num_jobs = (uint16_t)(set->num_jobs - left);
    dest->driver_job_id = set->driver_job_id;
    dest->jobset_id = set->jobset_id;
    dest->next = set->next;
    return HAL_SUCCESS;
}

Kesu_HW_Config_V6 *kesu_hal_get_hw_cfg_ptr(const kesu_hal_job_set_t *job_set) {
    if (job_set == nullptr || job_set->job_list_type != 0 || job_set->virt_addrs == nullptr) return nullptr;
    return job_set->virt_addrs->config_ptr;
}

HAL_RESULT kesu_hal_link(kesu_hal_client_op_list *first, kesu_hal_client_op_list *second, const link_prop_in *prop,
                         uint8_t *link_type) {
    KESU_HAL_ENSURE(first != nullptr && second != nullptr && link_type != nullptr && first->offline_meta != nullptr &&
                        second->offline_meta != nullptr,
                    HAL_FAIL, "Invalid pointer error");
    bool contains = false;
    kesu_hal_client_op_list *last = chain_last_op(first, second, &contains);
    KESU_HAL_ENSURE(last != nullptr && !contains && second->next == nullptr, HAL_FAIL, "Link Type error between ops");
    const uint8_t type = meta_link_type_next_op(last->offline_meta);
    KESU_HAL_ENSURE(type == meta_link_type_prev_op(second->offline_meta), HAL_FAIL, "Link Type error between ops");
    if (type == KESU_HAL_LINK_NONE) {
        *link_type = KESU_HAL_LINK_NONE;
        return HAL_SUCCESS;
    }
    // Every check comes before either chain is touched.
    KESU_HAL_ENSURE(type <= KESU_HAL_LINK_CHAINED, HAL_FAIL, "Link Type error - unrecognised link type");
    kesu_hal_job_set_t *last_set = last_job_set(first->job_set);
    kesu_hal_job_set_t *next_set = second->job_set;
    KESU_HAL_ENSURE(last_set != nullptr && next_set != nullptr && last_set->num_jobs != 0 && next_set->num_jobs != 0 &&
                        next_set->virt_addrs != nullptr,
                    HAL_FAIL, "Link Type error between ops");
    if (check_steps_apart(last, second) != HAL_SUCCESS) return HAL_FAIL;
    kesu_config_virt_addr_info_t *last_node =
        kesu_hal_advance_virt_addr_list_by(last_set->virt_addrs, last_set->num_jobs - 1u);
    KESU_HAL_ENSURE(last_node != nullptr, HAL_FAIL, "Link Type error between ops");
    const uint8_t both_ubuf = kesu_hal_op_is_using_ubuf(first) && kesu_hal_op_is_using_ubuf(second) &&
                              meta_ubuf_layer_type(second->offline_meta) != 1;
    const uint8_t flags = prop ? prop->bits : 0;
    const bool loopback = (type == 2 || type == 3) && !(flags & LINK_PROP_DISABLE_LOOPBACK);
    const bool merge = kesu_hal_link_merges(first, second, type) != 0;
    KESU_HAL_ENSURE(!merge || (uint32_t)last_set->num_jobs + next_set->num_jobs <= UINT16_MAX, HAL_FAIL,
                    "Link Type error between ops");
    if (loopback && check_loopback_pair(last, last_node, second, next_set->virt_addrs) != HAL_SUCCESS) return HAL_FAIL;

    if (loopback && merge) {
        // Loopback hands the next op's first node the last node's output as
        // computed: rows reversed on either side of it would be lost.
        const bool wr = reverses_rows(last_node->config_ptr, KESU_CFG_dma_wr_row_reverse);
        const bool rd = reverses_rows(next_set->virt_addrs->config_ptr, KESU_CFG_dma_rd_row_reverse);
        KESU_HAL_ENSURE(!wr && !rd, HAL_UNSUPPORTED_PARAMETER,
                        "Layer %u loops its output back into layer %u, but layer %u %s its rows reversed, which "
                        "loopback does not do",
                        last->layer_index, second->layer_index, wr ? last->layer_index : second->layer_index,
                        wr ? "writes" : "reads");
    }
    last->next = second;
    if (!merge) {
        last_set->next = next_set;
        *link_type = KESU_HAL_LINK_CHAINED;
        return HAL_SUCCESS;
    }
    Kesu_HW_Config_V6 *cfg = last_node->config_ptr;
    // The bits as the op's nodes held them before any linking (an op is
    // linked to a next one once).
    const Kesu_HW_Config_V6 *own_first =
        last->job_set != nullptr && last->job_set->virt_addrs != nullptr ? last->job_set->virt_addrs->config_ptr : nullptr;
    if ((last->link_own_bits & kLinkBitsSaved) == 0 && own_first != nullptr && cfg >= own_first &&
        cfg - own_first <= UINT16_MAX) {
        last->link_own_bits = link_bits_of(cfg);
        last->link_edited_node = (uint16_t)(cfg - own_first);
    }
    last_node->next_virt_addr_info_ptr = next_set->virt_addrs;
    last_set->num_jobs = (uint16_t)(last_set->num_jobs + next_set->num_jobs);
    last_set->next = next_set->next;
    const uint64_t encoded = next_set->job_list;
    hw_cfg_set_nextCfg(cfg, &encoded, 1);
    if (type == KESU_HAL_LINK_CHAINED) {
        hw_cfg_set_arb_lock(cfg);
        *link_type = KESU_HAL_LINK_MERGED;
    } else if (loopback) {
        hw_cfg_set_loopback_params(cfg, 1, 0, (uint8_t)kesu_cfg_field_get_bits(cfg, KESU_CFG_loopback_format));
        last->looped_into_next = 1;
        if (type == 2 || (flags & LINK_PROP_OUTPUT_WRITE_EN) || output_read_again(last, second, next_set)) {
            hw_cfg_set_output_write_en(cfg, 1);
            *link_type = KESU_HAL_LINK_LOOPBACK_WRITE;
        } else {
            *link_type = KESU_HAL_LINK_LOOPBACK;
        }
    } else {
        if (both_ubuf) hw_cfg_set_arb_lock(cfg);
        *link_type = KESU_HAL_LINK_MERGED;
    }
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_translate_va_to_pa_op(kesu_hal_client_op_list *op) {
    if (op == nullptr || op->hal_ctx == nullptr) return HAL_FAIL;
    uint32_t n = 0;
    for (kesu_hal_job_set_t *set = op->job_set; set != nullptr && n < kMaxChainOps; set = set->next, n++) {
        if (set->job_list_type != 0) continue;
        KESU_HAL_ENSURE(kesu_hal_translate_va_to_pa_jobset(op->hal_ctx->kesu_drv_ptr, set,
                                                           KESU_JOB_TRANSLATE_MODE_PARTIAL) == HAL_SUCCESS,
                        HAL_FAIL, "Failed to translate addr");
    }
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_op_commit(kesu_hal_client_op_list *op) {
    KESU_HAL_ENSURE(op != nullptr && op->hal_ctx != nullptr, HAL_FAIL, "op_list is null. Failed to commit op");
    if (kesu_hal_op_check_ubuf_chain(op) != HAL_SUCCESS) return HAL_FAIL;
    if (kesu_hal_op_check_output_kept(op) != HAL_SUCCESS) return HAL_UNSUPPORTED_PARAMETER;
    kesu_hal_per_client *client = op->hal_ctx;
    const bool recurrent = op->layer_type == KESU_HAL_LSTM || op->layer_type == KESU_HAL_GRU;
    uint32_t node_id = 0;
    uint32_t hw_sets = 0, n = 0;
    for (kesu_hal_job_set_t *set = op->job_set; set != nullptr; set = set->next, n++) {
        KESU_HAL_ENSURE(n < kMaxChainOps, HAL_FAIL, "op_list is null. Failed to commit op");
        if (set->job_list_type != 0) continue;
        kesu_config_virt_addr_info_t *rec = set->virt_addrs;
        for (uint32_t i = 0; i < set->num_jobs && rec != nullptr; i++, rec = rec->next_virt_addr_info_ptr) {
            hw_cfg_set_node_id(rec->config_ptr, node_id);
            node_id = (node_id + 1) % KESU_HAL_NODE_ID_COUNT;
        }
        KESU_HAL_ENSURE(kesu_hal_translate_va_to_pa_jobset(client->kesu_drv_ptr, set,
                                                           KESU_JOB_TRANSLATE_MODE_DEFAULT) == HAL_SUCCESS,
                        HAL_FAIL, "Failed to translate addr");
        if (client->p_cb_info != nullptr) {
            set->jobset_id = (uint16_t)client->p_cb_info->curr_linked_list_id;
            if (!recurrent || hw_sets == 0) client->p_cb_info->curr_linked_list_id++;
        }
        hw_sets++;
    }
    HAL_RESULT result = HAL_SUCCESS;
    n = 0;
    for (kesu_hal_client_op_list *o = op; o != nullptr && n < kMaxChainOps; o = o->next, n++) {
        o->is_op_committed = 1;
        if ((o->layer_type == KESU_HAL_LSTM || o->layer_type == KESU_HAL_GRU) && o->op_info != nullptr) {
            // The recurrent ops' initialisation jobs (a step list of their own).
            kesu_hal_job_set_t *init = o->layer_type == KESU_HAL_LSTM
                                           ? static_cast<kesu_hal_lstm_ctx *>(o->op_info)->init_jobset
                                           : static_cast<kesu_hal_gru_ctx *>(o->op_info)->init_jobset;
            if (init != nullptr) {
                result = kesu_hal_translate_va_to_pa_jobset(client->kesu_drv_ptr, init,
                                                            KESU_JOB_TRANSLATE_MODE_DEFAULT);
                if (result != HAL_SUCCESS) kesu_hal_err("Failed to translate addr");
            }
        }
    }
    return result;
}
