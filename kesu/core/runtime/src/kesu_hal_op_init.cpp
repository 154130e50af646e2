// Op initialisation of the offline path: job sets and per-node records,
// configuration preparation, per-type initialisation, coprocessor packets,
// unified-buffer flags and full-offload marks.
#include <cstring>

#include "accmem.h"
#include "kesu_hal_log.h"
#include "kesu_hal_op.h"
#include "kesu_hal_recurrent.h"
#include "kesu_hal_walk.h"
#include "kesu_hw_cfg_intf.h"

// Turns an op's offline metadata and hardware configurations into an initialised op, and answers
// how that op uses the unified buffer. kesu_hal_op_init carves the op, its job sets and node
// records from the client's static section, then edits the configurations in place. The order
// matters: a reset pass first clears addresses, coprocessor fields and scratch flags, and the
// later passes write the values this client needs into the same nodes. The metadata itself is only
// read. kesu_hal_op_check_ubuf_chain works on ops already linked through next, checking that data
// left in the buffer by one op is read by the following one.
uint32_t get_data_type_size(uint32_t t) {
    if (t > 15) return 0;
    // The low three bits alone decide the size, so types 8 to 15 repeat the sizes of 0 to 7: type
    // 15 gives 15 & 7 = 7, hence 4 bytes, and type 12 gives 4, hence 2 bytes. Types narrower than
    // a byte still count as a whole one.
    switch (t & 7u) {
    case 0: case 1: case 2: case 3: return 1;  // 3, 4, 6, 8 bits
    case 7: return 4;                          // 32 bits
    default: return 2;                         // 10, 12, 16 bits
    }
}

namespace {

// Tells whether a recurrent op needs a job set of its own for initialisation. The record id is
// tested with the layer type because it decides which struct the untyped record may be read as;
// any other pairing answers 0.
uint8_t keeps_init_job_set(const kesu_hal_common_metadata *meta, const void *record, uint16_t id) {
    if (meta->layer_type == KESU_HAL_LSTM && id == LSTM_METADATA_V0) {
        kesu_hal_lstm_op_metadata l;
        std::memcpy(&l, record, sizeof(l));
        return lstm_meta_is_stateful(&l);
    }
    if (meta->layer_type == KESU_HAL_GRU && id == GRU_METADATA_V0) {
        // Its initialisation job set is kept apart whether stateful or not:
        // a GRU that is not stateful runs it before every run.
        return 1;
    }
    return 0;
}

// The client can switch the unified buffer off for its ops, which overrides what the metadata asks
// for.
uint8_t ubuf_in_use(const kesu_hal_common_metadata *meta, const hal_client_config *config) {
    return !(config->flags & HAL_CLIENT_CFG_DISABLE_UBUF) && meta_ubuf_layer_type(meta) != 0;
}

}  // namespace

// Without the unified buffer each hardware list becomes its own job set. With it, the lists are
// merged into one set, or into two for a stateful LSTM or GRU. metadata_get_num_hw_cfg must split
// the nodes by the same rule, otherwise the allocation loop would drop nodes.
uint32_t metadata_get_num_jobsets(const kesu_hal_common_metadata *meta, const hal_client_config *config,
                                  uint8_t is_stateful) {
    if (!ubuf_in_use(meta, config)) return meta->num_hw_lists;
    return (is_stateful && (meta->layer_type == KESU_HAL_LSTM || meta->layer_type == KESU_HAL_GRU)) ? 2 : 1;
}

// Gives the node count of one job set, or of the whole op when all_lists is set. For lists of 2, 3
// and 4 nodes with the unified buffer in use, a stateless op has 9 nodes in set 0; a stateful LSTM
// or GRU has 5 in set 0 and 4 in set 1. Without the buffer the counts are 2, 3 and 4. An index
// past the last set gives 0.
uint32_t metadata_get_num_hw_cfg(const kesu_hal_common_metadata *meta, uint32_t jobset_idx, uint8_t all_lists,
                                 uint8_t ubuf, uint8_t is_stateful) {
    const uint32_t lists = meta->num_hw_lists;
    uint32_t total = 0;
    for (uint32_t i = 0; i < lists; i++) total += meta_num_hw_nodes(meta, i);
    if (all_lists) return total;
    if (!ubuf) return jobset_idx < lists ? meta_num_hw_nodes(meta, jobset_idx) : 0;
    const bool two = is_stateful && (meta->layer_type == KESU_HAL_LSTM || meta->layer_type == KESU_HAL_GRU) &&
                     lists > 0;
    if (!two) return jobset_idx == 0 ? total : 0;
    // The last list becomes the second job set and everything before it the first, so the two
    // together still cover every node.
    const uint32_t last = meta_num_hw_nodes(meta, lists - 1);
    if (jobset_idx == 0) return total - last;
    return jobset_idx == 1 ? last : 0;
}

uint8_t kesu_hal_op_is_using_ubuf(const kesu_hal_client_op_list *op) {
    if (op == nullptr || op->hal_ctx == nullptr || op->offline_meta == nullptr) return 0;
    return ubuf_in_use(op->offline_meta, &op->hal_ctx->client_config);
}

// The clear node is included in num_jobs, so an op of 9 nodes that has one reports 8. The early
// return for an empty op keeps the subtraction from wrapping around.
uint32_t kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(const kesu_hal_client_op_list *op) {
    if (op->num_jobs == 0) return 0;
    return op->num_jobs - (meta_is_using_sb_clear_node(op->offline_meta) ? 1u : 0u);
}

// Finds the clear node by position, as the node right after the counted ones. With 9 nodes, 8 are
// counted, the cursor may visit 9, and eight steps bring it to the ninth. The result is null if
// the op has no clear node or its list ends early.
kesu_config_virt_addr_info_t *kesu_hal_op_clear_node(const kesu_hal_client_op_list *op) {
    if (op->offline_meta == nullptr || !meta_is_using_sb_clear_node(op->offline_meta)) return nullptr;
    const uint32_t counted = kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op);
    kesu_hal_node_cursor cur(op->job_set, counted + 1u);
    for (uint32_t i = 0; i < counted && !cur.done(); i++) cur.next();
    return cur.done() ? nullptr : cur.node;
}

// Reads one enable bit from the metadata's input mask (12 bits) or output mask (8 bits). For an
// ordinary op, input bit 0 stands for the input and bit 1 for the weights. An input mask of 2
// therefore gives 0 for bit 0 and 1 for bit 1. Bits beyond the mask read as 0.
uint8_t kesu_hal_get_sb_en_flag(const kesu_hal_common_metadata *meta, uint8_t is_input, uint32_t bit) {
    if (is_input) return bit < 12 ? (meta_input_ubuf_en(meta) >> bit) & 1u : 0;
    return bit < 8 ? (meta_output_ubuf_en(meta) >> bit) & 1u : 0;
}

namespace {

// Job sets and their per-node records, carved from the static section.
HAL_RESULT kesu_hal_alloc_virt_mem_and_jobset(kesu_hal_client_op_list *op, Kesu_HW_Config_V6 *first_cfg,
                                              Kesu_HAL_SimpleMemMgr *smm) {
    const kesu_hal_common_metadata *meta = op->offline_meta;
    const uint8_t stateful = keeps_init_job_set(meta, op->op_record, op->op_record_id);
    const uint8_t ubuf = ubuf_in_use(meta, &op->hal_ctx->client_config);
    const uint32_t sets = metadata_get_num_jobsets(meta, &op->hal_ctx->client_config, stateful);
    Kesu_HW_Config_V6 *cfg = first_cfg;
    // Points at the place where the next set has to be hooked in, so the first set and later ones
    // are appended the same way. The node records below use the same scheme.
    kesu_hal_job_set_t **link = &op->job_set;
    uint32_t total = 0;
    for (uint32_t s = 0; s < sets; s++) {
        const uint32_t n = metadata_get_num_hw_cfg(meta, s, 0, ubuf, stateful);
        auto *set = kesu_hal_smm_new<kesu_hal_job_set_t>(smm);
        if (set == nullptr) return HAL_FAIL;
        std::memset(set, 0, sizeof(*set));
        set->job_list_type = 0;
        set->num_jobs = (uint16_t)n;
        kesu_config_virt_addr_info_t **node_link = &set->virt_addrs;
        // cfg is not reset between sets: the configurations lie one after another in memory, so
        // after a first set of 5 nodes the second set starts at first_cfg + 5.
        for (uint32_t i = 0; i < n; i++, cfg++) {
            KESU_HAL_ENSURE(reinterpret_cast<uintptr_t>(cfg) % KESU_HW_CFG_ALIGN == 0, HAL_FAIL,
                            "HW CFG address is not aligned");
            auto *rec = kesu_hal_smm_new<kesu_config_virt_addr_info_t>(smm);
            if (rec == nullptr) return HAL_FAIL;
            std::memset(rec, 0, sizeof(*rec));
            rec->config_ptr = cfg;
            rec->config_repeat_cnt = hw_cfg_get_repeat_cnt(cfg);
            *node_link = rec;
            node_link = &rec->next_virt_addr_info_ptr;
        }
        *link = set;
        link = &set->next;
        total += n;
    }
    // This also catches a set whose own count was cut by the 16-bit cast above, since the total is
    // at least as large as any set: 65535 nodes pass, 65536 fail.
    KESU_HAL_ENSURE(total <= UINT16_MAX, HAL_FAIL, "Op has %u nodes, more than an op can hold", total);
    op->num_jobs = (uint16_t)total;
    return HAL_SUCCESS;
}

// Brings every node to a known state for this client before the type-specific code runs. Addresses
// are zeroed only where the node uses them: weights unless it takes an elementwise constant, bias
// and post-processing buffer only when enabled. A failing setter ends the pass with the earlier
// nodes already changed.
HAL_RESULT kesu_hal_init_hw_cfgs(kesu_hal_client_op_list *op) {
    const kesu_hal_per_client *client = op->hal_ctx;
    const uint32_t core = hal_client_config_core_id(&client->client_config);
    const uint32_t affinity = (client->client_config.flags & HAL_CLIENT_CFG_CORE_AFFINITY) ? 1u : 0u;
    uint32_t visited = 0;
    for (kesu_hal_job_set_t *set = op->job_set; set != nullptr; set = set->next) {
        kesu_config_virt_addr_info_t *rec = set->virt_addrs;
        for (uint32_t i = 0; i < set->num_jobs && rec != nullptr; i++, rec = rec->next_virt_addr_info_ptr) {
            Kesu_HW_Config_V6 *cfg = rec->config_ptr;
            // Only the first node of each job set gets the sync gate bits, so an op with two sets
            // has two such nodes.
            if (i == 0) hw_cfg_set_sync_gate_bits(cfg, 1, 1);
            if (hw_cfg_set_in_addr(cfg, 0) != HAL_SUCCESS || hw_cfg_set_out_addr(cfg, 0) != HAL_SUCCESS)
                return HAL_FAIL;
            if (!hw_cfg_is_elem_const_enabled(cfg) && hw_cfg_set_wgt_addr(cfg, 0) != HAL_SUCCESS) return HAL_FAIL;
            if (hw_cfg_is_bias_en(cfg) && hw_cfg_set_bias_addr(cfg, 0) != HAL_SUCCESS) return HAL_FAIL;
            if (hw_cfg_is_pp_buf_set(cfg) && hw_cfg_set_pp_buf_addr(cfg, 0) != HAL_SUCCESS) return HAL_FAIL;
            // The completion record is the client's too: written only where
            // this client asks for a coprocessor (its packets are carved after
            // this), never as the model buffer holds it. A model owner's
            // client writes its packets' addresses into the model's nodes,
            // which another instance copies as its own.
            if (hw_cfg_set_coproc_addr(cfg, 0) != HAL_SUCCESS || hw_cfg_set_coproc_addr_incr(cfg, 0) != HAL_SUCCESS)
                return HAL_FAIL;
            // Clearing the scratch flags also sets the arbiter lock; a node type
            // that has no scratch flags keeps them as compiled (clear).
            (void)hw_cfg_set_ubuf_sb_flags(cfg, 0, 0, 0);
            if (hw_cfg_set_ubuf_sb_clear_flag(cfg, 0) != HAL_SUCCESS) return HAL_FAIL;
            // Written for every node, as 0 or 1, so a mark already in the configuration cannot
            // survive in mid-list. It is per set: with sets of 5 and 4 nodes, the fifth node of
            // the first and the fourth of the second are marked.
            hw_cfg_set_last_node(cfg, i + 1 == set->num_jobs ? 1 : 0);
            hw_cfg_set_core_sel_affinity(cfg, core, affinity);
            const HAL_RESULT r = hw_cfg_set_client_id(cfg, client->client_id);
            if (r != HAL_SUCCESS) return r;
            visited++;
        }
    }
    // The inner loop stops quietly at a null record, so a list shorter than its num_jobs shows up
    // only through this count.
    KESU_HAL_ENSURE(visited == op->num_jobs, HAL_FAIL, "kesu_hal_init_hw_cfgs(): Mismatch in nodes");
    return HAL_SUCCESS;
}

// Gives each hardware node room for one coprocessor packet per run and writes the address into its
// configuration. It must follow kesu_hal_init_hw_cfgs, which zeroes the same fields.
HAL_RESULT kesu_hal_op_coproc_init(kesu_hal_client_op_list *op) {
    Kesu_HAL_SimpleMemMgr *smm = &op->hal_ctx->preinit_ctx->smm[HAL_MEM_SECTION_COPROC];
    const uint32_t packet = kesu_hw_get_coproc_size();
    KESU_HAL_ENSURE(reinterpret_cast<uintptr_t>(smm->mem) % packet == 0, HAL_MEMORY_NOT_ALIGNED,
                    "Unaligned memory %p received for coproc allocation\n", (void *)smm->mem);
    for (kesu_hal_job_set_t *set = op->job_set; set != nullptr; set = set->next) {
        if (set->job_list_type != 0) continue;
        kesu_config_virt_addr_info_t *rec = set->virt_addrs;
        for (uint32_t i = 0; i < set->num_jobs && rec != nullptr; i++, rec = rec->next_virt_addr_info_ptr) {
            Kesu_HW_Config_V6 *cfg = rec->config_ptr;
            const uint32_t r = hw_cfg_get_repeat_cnt(cfg);
            // The repeat count is the number of extra runs, so r = 2 means three runs and three
            // packets in a row.
            const uint32_t bytes = packet * (r + 1);
            void *mem = kesu_hal_smm_malloc_algn(smm, bytes, packet);
            uint32_t addr = 0;
            // Besides being aligned, the address has to convert to the 32-bit form that is stored
            // in the node.
            KESU_HAL_ENSURE(mem != nullptr && reinterpret_cast<uintptr_t>(mem) % packet == 0 &&
                                kesu_hal_addr32(reinterpret_cast<uintptr_t>(mem), &addr) == HAL_SUCCESS,
                            HAL_FAIL, "Failed to allocate memory [%u] for coproc packet or memory is not aligned\n",
                            bytes);
            // A repeated node steps on by one packet per run, so its runs do not overwrite each
            // other's records. A node that runs once keeps the increment of 0 set earlier.
            if (r != 0 && hw_cfg_set_coproc_addr_incr(cfg, packet) != HAL_SUCCESS) return HAL_FAIL;
            if (hw_cfg_set_coproc_addr(cfg, addr) != HAL_SUCCESS) return HAL_FAIL;
            rec->coprocWrAddr = addr;
        }
    }
    return HAL_SUCCESS;
}

uint32_t count_job_sets(const kesu_hal_client_op_list *op) {
    uint32_t n = 0;
    for (const kesu_hal_job_set_t *s = op->job_set; s != nullptr; s = s->next) n++;
    return n;
}

// Whether the last of `count` nodes from `first` runs again after its first
// run (it is repeated, alone or as the end of a repeated node list, as the
// node walker repeats them) while a node of that repetition reads or writes
// the scratch buffer. A scratch clear on such a node takes effect at its first
// run, and the later repetitions would find the buffer empty.
bool last_repetition_uses_scratch(const kesu_config_virt_addr_info_t *first, uint32_t count) {
    const kesu_config_virt_addr_info_t *start = nullptr;  // first node of the repetition being walked
    bool in_list = false;
    const kesu_config_virt_addr_info_t *node = first;
    for (uint32_t i = 0; i < count && node != nullptr; i++, node = node->next_virt_addr_info_ptr) {
        const Kesu_HW_Config_V6 *cfg = node->config_ptr;
        // A repetition opens at the first node with a non-zero repeat count. Whether that node
        // also starts a list decides if the repetition covers just this node or runs on to the
        // list's end mark.
        if (start == nullptr && hw_cfg_get_repeat_cnt(cfg) != 0) {
            start = node;
            in_list = kesu_cfg_field_get_bits(cfg, KESU_CFG_rpt_list_start) != 0;
        }
        if (start == nullptr) continue;
        // Tested before the repetition is closed below, so a last node that carries the list's end
        // mark still counts as part of it. For a plain node A followed by a repeated list B to C,
        // start is B and the scan looks at B and C.
        if (i + 1 == count) {
            for (const kesu_config_virt_addr_info_t *r = start; r != nullptr; r = r->next_virt_addr_info_ptr) {
                const Kesu_HW_Config_V6 *c = r->config_ptr;
                if (kesu_cfg_field_get_bits(c, KESU_CFG_scratch_buf_rd_en) ||
                    kesu_cfg_field_get_bits(c, KESU_CFG_scratch_buf_wgt_rd_en) ||
                    kesu_cfg_field_get_bits(c, KESU_CFG_scratch_buf_wr_en))
                    return true;
                if (r == node) break;
            }
            return false;
        }
        // A node repeated alone closes its repetition at once, a list at its end mark. If a plain
        // node D followed the list B to C, start would be null again at D and the answer false.
        if (!in_list || kesu_cfg_field_get_bits(cfg, KESU_CFG_rpt_list_end) != 0) start = nullptr;
    }
    return false;
}

// Writes the op's use of the unified buffer into its nodes, after the reset pass has cleared their
// scratch flags. Recurrent, softmax and layernorm ops have their own routines; other ops get the
// same flags on all nodes but the clear node. The first node is then marked for full offload, and
// an op that ends the buffer session gets the clear flag on its last node.
HAL_RESULT kesu_hal_op_ubuf_sb_init(kesu_hal_client_op_list *op) {
    if (!kesu_hal_op_is_using_ubuf(op)) return HAL_SUCCESS;
    const kesu_hal_common_metadata *meta = op->offline_meta;
    const uint8_t type = meta->layer_type;
    // Refused before any node is touched, so the configurations stay as the reset pass left them.
    if (type == KESU_HAL_GLOBAL_AVERAGE_POOL || type >= KESU_HAL_TYPE_MAX) return HAL_UNSUPPORTED_FEATURE;
    if (type == KESU_HAL_LSTM || type == KESU_HAL_GRU) {
        const HAL_RESULT r = kesu_hal_recurrent_ubuf_sb_init(op);
        if (r != HAL_SUCCESS) return r;
    } else if (type == KESU_HAL_SOFTMAX || type == KESU_HAL_LAYERNORM) {
        KESU_HAL_ENSURE(count_job_sets(op) <= 1, HAL_FAIL, "OP is using ubuf but using two jobsets");
        const HAL_RESULT r = kesu_hal_softmax_layernorm_ubuf_sb_init(op);
        if (r != HAL_SUCCESS) return r;
    } else {
        KESU_HAL_ENSURE(count_job_sets(op) <= 1, HAL_FAIL, "OP is using ubuf but using two jobsets");
        uint8_t in = kesu_hal_get_sb_en_flag(meta, 1, 0);
        uint8_t wgt = kesu_hal_get_sb_en_flag(meta, 1, 1);
        const uint8_t out = kesu_hal_get_sb_en_flag(meta, 0, 0);
        if (type == KESU_HAL_SUB_SUPER && op->op_record_id == ELEMWISE_METADATA_V0) {
            kesu_hal_elemwise_op_metadata e;
            std::memcpy(&e, op->op_record, sizeof(e));
            if (!((e.flags0 >> 1) & 1u)) {  // is_wgt_scalar clear: the operands are swapped
                // Input and weight flags change places with the operands: in = 1, wgt = 0 becomes
                // in = 0, wgt = 1.
                const uint8_t t = in;
                in = wgt;
                wgt = t;
            }
        }
        // The count leaves out the clear node, which must not be flagged as reading or writing the
        // buffer. It gets its lock and affinity separately further down.
        const HAL_RESULT r =
            kesu_hal_hw_cfg_set_ubuf_flags(kesu_hal_op_get_num_jobs_wo_ubuf_clear_node(op), op->job_set, in, wgt, out);
        if (r != HAL_SUCCESS) return r;
    }
    kesu_hal_job_set_t *first = op->job_set;
    if (first == nullptr || first->virt_addrs == nullptr) return HAL_FAIL;
    hw_cfg_set_full_offload(first->virt_addrs->config_ptr);
    // Layer type 3 marks the op that ends the session, so this is where the buffer has to be
    // emptied.
    if (meta_ubuf_layer_type(meta) == 3) {
        kesu_config_virt_addr_info_t *last = kesu_hal_advance_virt_addr_list_by(first->virt_addrs, first->num_jobs - 1u);
        if (last == nullptr) return HAL_FAIL;
        Kesu_HW_Config_V6 *cfg = last->config_ptr;
        // The clear takes effect at the node's first run, so a repetition that still needs the
        // buffer would lose its data. The op is rejected before the clear flag is written.
        if (last_repetition_uses_scratch(first->virt_addrs, first->num_jobs)) {
            kesu_hal_err("Layer %u ends its unified-buffer session on a repeated node: the clear would empty the "
                         "buffer before the later repetitions that use it have run\n",
                         (unsigned)op->layer_index);
            return HAL_FAIL;
        }
        if (meta_is_using_sb_clear_node(meta)) {
            hw_cfg_set_arb_lock(cfg);
            kesu_cfg_field_set(cfg, KESU_CFG_affinity, 1);
        }
        const HAL_RESULT r = hw_cfg_set_ubuf_sb_clear_flag(cfg, 1);
        if (r != HAL_SUCCESS) return r;
    }
    return HAL_SUCCESS;
}

// A repeated node anywhere in a job set puts the mark on the set's first node, not on the repeated
// one. One such node is enough, hence the break; sets without repetition are left as they are.
void kesu_hal_op_set_full_offload(kesu_hal_client_op_list *op) {
    for (kesu_hal_job_set_t *set = op->job_set; set != nullptr; set = set->next) {
        kesu_config_virt_addr_info_t *rec = set->virt_addrs;
        for (uint32_t i = 0; i < set->num_jobs && rec != nullptr; i++, rec = rec->next_virt_addr_info_ptr) {
            if (hw_cfg_get_repeat_cnt(rec->config_ptr) != 0) {
                hw_cfg_set_full_offload(set->virt_addrs->config_ptr);
                break;
            }
        }
    }
}

HAL_RESULT nothing_to_init(kesu_hal_client_op_list *) { return HAL_SUCCESS; }

// Per-type initialisation, indexed by KESU_HAL_LAYER_TYPE.
typedef HAL_RESULT (*op_type_init_fn)(kesu_hal_client_op_list *op);
// The entries must stay in the order of the enum, because kesu_hal_op_init indexes the table with
// the layer type. A new type needs an entry here: a missing one at the end would compile as a null
// pointer and be called.
constexpr op_type_init_fn kOpTypeInit[KESU_HAL_TYPE_MAX] = {
    kesu_hal_lstm_init,      // LSTM
    kesu_hal_gru_init,       // GRU
    nothing_to_init,         // SOFTMAX
    kesu_hal_conv_init,      // GLOBAL_AVERAGE_POOL
    kesu_hal_conv_init,      // CONVOLUTION_SUPER
    kesu_hal_gemm_init,      // GEMM_SUPER
    kesu_hal_elemwise_init,  // ADD_SUPER
    kesu_hal_conv_init,      // CONVTRANSPOSE_SUPER
    kesu_hal_conv_init,      // MAX_POOL_SUPER
    kesu_hal_conv_init,      // AVERAGE_POOL_SUPER
    kesu_hal_conv_init,      // PER_CHAN_POST_PROC_SUPER
    kesu_hal_elemwise_init,  // SUB_SUPER
    kesu_hal_elemwise_init,  // MUL_SUPER
    nothing_to_init,         // LAYERNORM
    kesu_hal_conv_init,      // CV_FLIP
    kesu_hal_conv_init,      // CV_SCALING
    kesu_hal_conv_init,      // CV_ROTATE
    kesu_hal_elemwise_init,  // MIN_SUPER
    kesu_hal_elemwise_init,  // MAX_SUPER
    kesu_hal_elemwise_init,  // DIAG_GEMM
};

}  // namespace

HAL_RESULT kesu_hal_softmax_init(void) { return HAL_SUCCESS; }
HAL_RESULT kesu_hal_layernorm_init(void) { return HAL_SUCCESS; }

// Applies one set of scratch flags to the first num_nodes nodes, going on from one job set to the
// next. Every node also gets the arbiter lock and affinity. Unlike in the reset pass, a node that
// cannot take the flags is an error here.
HAL_RESULT kesu_hal_hw_cfg_set_ubuf_flags(uint32_t num_nodes, kesu_hal_job_set_t *job_set, uint8_t in_flag,
                                          uint8_t wgt_flag, uint8_t out_flag) {
    uint32_t done = 0;
    for (kesu_hal_node_cursor cur(job_set, num_nodes); !cur.done(); cur.next(), done++) {
        Kesu_HW_Config_V6 *cfg = cur.node->config_ptr;
        const HAL_RESULT r = hw_cfg_set_ubuf_sb_flags(cfg, in_flag, wgt_flag, out_flag);
        if (r != HAL_SUCCESS) return r;
        hw_cfg_set_arb_lock(cfg);
        kesu_cfg_field_set(cfg, KESU_CFG_affinity, 1);
    }
    // The cursor also stops when the job sets run out, so fewer updated nodes than requested means
    // the lists and the count disagree.
    KESU_HAL_ENSURE(done >= num_nodes, HAL_FAIL,
                    "kesu_hal_hw_cfg_set_ubuf_flags(): Failed to update all the virt_addrs");
    return HAL_SUCCESS;
}

namespace {

// What an op of the chain does with the unified buffer between ops, as its
// nodes' scratch flags make it: takes its input from there, leaves its output
// there at its end.
struct UbufIo {
    uint8_t reads;
    uint8_t writes;
};

// Works out the op's buffer traffic towards its neighbours from the metadata, or through the
// recurrent helper for LSTM and GRU. The result is zeroed first, so an op that does not use the
// unified buffer reports neither reading nor writing.
HAL_RESULT ubuf_io(const kesu_hal_client_op_list *op, UbufIo *io) {
    *io = {0, 0};
    if (!kesu_hal_op_is_using_ubuf(op)) return HAL_SUCCESS;
    const uint8_t t = op->layer_type;
    const kesu_hal_common_metadata *meta = op->offline_meta;
    if (t == KESU_HAL_LSTM || t == KESU_HAL_GRU) return kesu_hal_recurrent_ubuf_io(op, &io->reads, &io->writes);
    if (t == KESU_HAL_SOFTMAX || t == KESU_HAL_LAYERNORM) {
        // The row node of each group reads the input by input bit 0; the row
        // and column nodes leave the output on the core by output bit 0 (the
        // column nodes work in place on what the row node wrote).
        *io = {kesu_hal_get_sb_en_flag(meta, 1, 0), kesu_hal_get_sb_en_flag(meta, 0, 0)};
        return HAL_SUCCESS;
    }
    // Either operand may come from the buffer, so input bit 0 or bit 1 alone makes the op a
    // reader.
    const uint8_t reads = kesu_hal_get_sb_en_flag(meta, 1, 0) | kesu_hal_get_sb_en_flag(meta, 1, 1);
    *io = {reads, kesu_hal_get_sb_en_flag(meta, 0, 0)};
    return HAL_SUCCESS;
}

// Keeps the chain walk finite even if the next pointers form a loop; ops beyond this number are
// not examined.
constexpr uint32_t kMaxCheckedChainOps = 65535;

}  // namespace

// A null op, or one whose buffer use cannot be determined, answers 0, so a caller cannot tell
// these cases from an op that keeps nothing.
uint8_t kesu_hal_op_keeps_output_in_ubuf(const kesu_hal_client_op_list *op) {
    UbufIo io;
    return op != nullptr && ubuf_io(op, &io) == HAL_SUCCESS ? io.writes : 0;
}

// Compares each op with the one before it. If A writes, B must be merged into the same job and
// read; if B reads, A must have written. Two neighbours that do neither always pass. The first op
// has no predecessor, so it fails if it reads from the buffer.
HAL_RESULT kesu_hal_op_check_ubuf_chain(const kesu_hal_client_op_list *op) {
    if (op == nullptr) return HAL_FAIL;
    UbufIo prev = {0, 0};
    const kesu_hal_client_op_list *prev_op = nullptr;
    uint32_t n = 0;
    for (const kesu_hal_client_op_list *o = op; o != nullptr && n < kMaxCheckedChainOps; o = o->next, n++) {
        UbufIo cur;
        if (ubuf_io(o, &cur) != HAL_SUCCESS) return HAL_FAIL;
        // An op the link step did not merge into the previous op's job starts
        // a job of its own: nothing crosses the boundary on the core.
        const bool same_job =
            prev_op != nullptr && kesu_hal_link_merges(op, o, meta_link_type_next_op(prev_op->offline_meta));
        // Tested before the reader check so that a job boundary is reported as such, even when the
        // next op does read from the buffer.
        if (prev.writes && !same_job) {
            kesu_hal_err("Layer %u keeps its output in the unified buffer but no later op of its job reads it\n",
                         (unsigned)prev_op->layer_index);
            return HAL_FAIL;
        }
        if (prev.writes && !cur.reads) {
            kesu_hal_err("Layer %u keeps its output in the unified buffer but the next op of its job does not read "
                         "it from there\n", (unsigned)prev_op->layer_index);
            return HAL_FAIL;
        }
        if (cur.reads && !(prev.writes && same_job)) {
            kesu_hal_err("Layer %u reads its input from the unified buffer but no earlier op of its job puts it "
                         "there\n", (unsigned)o->layer_index);
            return HAL_FAIL;
        }
        // An op that ends the session clears the buffer after its last node:
        // what it keeps there is gone before any later op can read it.
        if (cur.writes && meta_ubuf_layer_type(o->offline_meta) == 3) {
            kesu_hal_err("Layer %u keeps its output in the unified buffer but clears the buffer at its end\n",
                         (unsigned)o->layer_index);
            return HAL_FAIL;
        }
        prev = cur;
        prev_op = o;
    }
    // The loop judges a writer only when it reaches the following op, so the last op of the walk
    // has to be checked here.
    if (prev.writes) {
        kesu_hal_err("Layer %u keeps its output in the unified buffer but no later op of its job reads it\n",
                     (unsigned)prev_op->layer_index);
        return HAL_FAIL;
    }
    return HAL_SUCCESS;
}

// Builds one op and hands it over through out, which is written only when every step has
// succeeded. On failure the memory already carved is not given back here, and the configurations
// may be partly changed.
HAL_RESULT kesu_hal_op_init(kesu_hal_per_client *client, const kesu_hal_op_src_t *src, uint16_t layer_index,
                            kesu_hal_client_op_list **out) {
    KESU_HAL_ENSURE(client != nullptr && src != nullptr && out != nullptr && src->op_meta != nullptr &&
                        src->first_cfg != nullptr &&
                        reinterpret_cast<uintptr_t>(src->first_cfg) % KESU_HW_CFG_ALIGN == 0,
                    HAL_FAIL, "Invalid address passed");
    hal_client_preinit_t *pre = client->preinit_ctx;
    KESU_HAL_ENSURE(pre != nullptr && pre->state == HAL_CLIENT_STATE_PREINIT_FINALIZE, HAL_FAIL,
                    "Invalid preinit state");
    kesu_hal_op_meta_view_t view;
    // The metadata is checked before anything is carved, and the view then supplies the
    // type-specific record and its id.
    if (kesu_hal_op_meta_check(src, &view) != HAL_SUCCESS) return HAL_FAIL;

    Kesu_HAL_SimpleMemMgr *smm = &pre->smm[HAL_MEM_SECTION_STATIC];
    auto *op = kesu_hal_smm_new<kesu_hal_client_op_list>(smm);
    if (op == nullptr) return HAL_FAIL;
    // Fields not assigned below, such as job_set and next, have to start as null because the list
    // walks rely on it.
    std::memset(op, 0, sizeof(*op));
    op->hal_ctx = client;
    op->offline_meta = src->op_meta;
    op->op_record = view.op_record;
    op->op_record_id = view.op_record_id;
    op->input_compressed = src->input_compressed;
    op->layer_index = layer_index;
    op->layer_type = src->op_meta->layer_type;

    HAL_RESULT r = kesu_hal_alloc_virt_mem_and_jobset(op, src->first_cfg, smm);
    if (r != HAL_SUCCESS) return r;
    r = kesu_hal_init_hw_cfgs(op);
    if (r != HAL_SUCCESS) return r;

    // Guards the table lookup below, which would otherwise read past the end of kOpTypeInit.
    KESU_HAL_ENSURE(op->layer_type < KESU_HAL_TYPE_MAX, HAL_FAIL, "Invalid OP type %u\n", op->layer_type);
    r = kesu_hal_op_check_nodes(op);
    if (r != HAL_SUCCESS) return r;
    r = kOpTypeInit[op->layer_type](op);
    if (r != HAL_SUCCESS) return r;
    r = kesu_hal_matrix_check_record(op);
    if (r != HAL_SUCCESS) return r;
    r = kesu_hal_gemm_check_placement(op);
    if (r != HAL_SUCCESS) return r;
    r = kesu_hal_op_calc_extents(op);
    if (r != HAL_SUCCESS) return r;

    const uint32_t profiling = HAL_CLIENT_CFG_COPROC_PROFILING | HAL_CLIENT_CFG_HALDRA_PROFILING;
    // Either profiling flag is enough to need packets. Without both, the nodes keep the zero
    // coprocessor address from the reset pass.
    if (client->client_config.flags & profiling) {
        r = kesu_hal_op_coproc_init(op);
        if (r != HAL_SUCCESS) return r;
    }
    // Comes after the type-specific initialisation and the checks, so flags are written only to
    // nodes that have passed them.
    r = kesu_hal_op_ubuf_sb_init(op);
    if (r != HAL_SUCCESS) return r;
    kesu_hal_op_set_full_offload(op);
    *out = op;
    return HAL_SUCCESS;
}
