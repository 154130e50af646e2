// Unified-buffer scratch-buffer sessions: a run of layers that keeps its
// intermediate data in the core's scratch buffer runs as one uninterrupted
// chain on one core; the layer that ends the session clears the scratch buffer
// with its last node, adding an element-wise clear node when that node is
// repeated (a repeated node cannot carry the clear).
#include <cstring>

#include "kesu_hal_legacy_internal.h"
#include "kesu_hw_cfg_intf.h"

namespace hal_legacy {
namespace {

// The file uses this test only to check that the record found as the clear node holds an
// element-wise configuration.
bool is_elemwise_node_type(uint32_t t) { return kesu_op_is_elemwise(t); }

// The clear node: an element-wise add of a constant over one 16-byte row,
// signed 8-bit, no activation, with the previous node's scheduling bits.
void write_clear_node(Kesu_HW_Config_V6 *cfg, const Kesu_HW_Config_V6 *prev) {
    // Initialise before setting fields, so that the values below land on a freshly prepared
    // configuration.
    kesu_hw_cfg_init(cfg, 1);
    kesu_cfg_field_set(cfg, KESU_CFG_operationType, ELEMENTWISE_ADD);
    kesu_cfg_field_set(cfg, KESU_CFG_elementwise_const_enable, 1);
    kesu_cfg_field_set(cfg, KESU_CFG_actv_sel, DISABLE_ACT);
    hw_cfg_set_matrix_dims(cfg, 1, 16, 1);
    const Data_BitWidth_Type bw{EIGHT_BITS, EIGHT_BITS, EIGHT_BITS, 1, 1, 1, 0};
    set_cfg_bw_param(cfg, &bw);
    // Copied after the setters, so the previous node's value replaces whatever they left in this
    // entry.
    cfg->bytes[2] = prev->bytes[2];  // sequencerCfg
}

}  // namespace

// Reads the session type that kesu_hal_ubuf_sb_init stored in the entry, so the answer is
// meaningful only after that call. A null entry counts as not using the scratch buffer.
bool kesu_hal_is_op_using_ubuf(const kesu_hal_client_op_list_legacy *entry) {
    return entry != nullptr && entry->ubuf_sessio_layer_type != 0;
}

// Drops the added clear node from the count: an entry with 5 nodes and the flag set reports 4. The
// test for num_jobs above zero keeps the subtraction from wrapping.
uint32_t kesu_hal_get_num_jobs_wo_sb_clean_job(const kesu_hal_client_op_list_legacy *entry) {
    if (entry == nullptr) return 0;
    return entry->using_sb_clear_node && entry->num_jobs > 0 ? entry->num_jobs - 1u : entry->num_jobs;
}

// Reserves room for one clear node during sizing. The condition mirrors the one in
// kesu_hal_ubuf_sb_init: session end and a repeated last node. If the two disagree, init finds no
// free slot and fails.
void kesu_hal_ubuf_sb_get_mem(const kesu_hal_base_layer_t *layer, kesu_hal_op_req *op_req, uint8_t last_node_repeated) {
    if (layer == nullptr || op_req == nullptr || !last_node_repeated ||
        layer->ubuf_sb_session_layer_type != UBUF_SB_SESSION_END_LAYER)
        return;
    // The static total contains the configuration region, so the configuration is counted in both
    // sizes, while the record is counted in the static total alone.
    op_req->cfg_mem_size += KESU_HW_CFG_SIZE;
    op_req->static_mem_size += KESU_HW_CFG_SIZE + (uint32_t)sizeof(kesu_config_virt_addr_info_t);
    // Packets also lie inside static memory, so their size goes into both totals.
    if (op_req->alloc_coproc_mem) {
        op_req->coproc_mem_size += kesu_hw_get_coproc_size();
        op_req->static_mem_size += kesu_hw_get_coproc_size();
    }
}

// Points the clear node's record at the given address for input and output. It relies on the clear
// node being the last record of the last job set, which is where init links it; entries without
// one succeed unchanged.
HAL_RESULT kesu_hal_ubuf_sb_clear_job_set_io(kesu_hal_client_op_list_legacy *entry, kesu_hal_job_set_t *job_set,
                                             uint32_t address) {
    if (entry == nullptr || !entry->using_sb_clear_node) return HAL_SUCCESS;
    kesu_hal_job_set_t *last = get_last_job_set(job_set, nullptr);
    kesu_config_virt_addr_info_t *r = last && is_hw_set(last) ? last->virt_addrs : nullptr;
    // Starts at 1 because r is already the first record: with num_jobs 3 it takes two steps and
    // stops on the third.
    for (uint32_t i = 1; r != nullptr && i < last->num_jobs; i++) r = r->next_virt_addr_info_ptr;
    KESU_HAL_ENSURE(
        r != nullptr && r->config_ptr != nullptr && is_elemwise_node_type(hw_cfg_get_op_type(r->config_ptr)), HAL_FAIL,
        "kesu_hal_ubuf_sb_clear_job_set_io: Error in setting IO address");
    r->inputAddr = address;
    r->outputAddr = address;
    return HAL_SUCCESS;
}

// Turns the finished nodes of an op into one session chain, so it must run after the nodes and
// records are built. Layers outside a session only get their type recorded and keep their job sets
// as they are.
HAL_RESULT kesu_hal_ubuf_sb_init(const kesu_hal_base_layer_t *layer, const kesu_hal_op_req *op_req, void *static_mem,
                                 kesu_hal_t op) {
    kesu_hal_client_op_list_legacy *entry = op ? op->op_list : nullptr;
    if (layer == nullptr || op_req == nullptr || static_mem == nullptr || entry == nullptr) return HAL_FAIL;
    entry->ubuf_sessio_layer_type = layer->ubuf_sb_session_layer_type;
    if (layer->ubuf_sb_session_layer_type == UBUF_SB_SESSION_NONE_LAYER) return HAL_SUCCESS;
    kesu_hal_job_set_t *first = op->job_set;
    KESU_HAL_ENSURE(first != nullptr && is_hw_set(first), HAL_FAIL, "OP is using ubuf without hardware nodes");
    if (first->next != nullptr)
        kesu_hal_err("OP is using ubuf but split into multiple linked lists, Linking all of them together");

    // Join every job set's nodes into the first one, all on one core, none last.
    bool repeated = false;
    uint32_t total = 0;
    kesu_config_virt_addr_info_t *prev = nullptr;
    uint32_t n = 0;
    // The sets are still linked through next during this walk; first->next is cut only afterwards.
    // kMaxWalk bounds the loop.
    for (kesu_hal_job_set_t *s = first; s != nullptr && n < kMaxWalk; s = s->next, n++) {
        KESU_HAL_ENSURE(is_hw_set(s), HAL_FAIL, "OP is using ubuf with a software job set");
        kesu_config_virt_addr_info_t *r = s->virt_addrs;
        for (uint32_t i = 0; i < s->num_jobs; i++, r = r->next_virt_addr_info_ptr) {
            if (r == nullptr || r->config_ptr == nullptr) return HAL_FAIL;
            Kesu_HW_Config_V6 *cfg = r->config_ptr;
            // Links both views of the chain, the hardware next pointer and the record list, also
            // across the border between two former job sets.
            if (prev != nullptr) {
                const uint64_t next = reinterpret_cast<uintptr_t>(cfg);
                if (hw_cfg_set_nextCfg(prev->config_ptr, &next, 0) != ::HAL_SUCCESS) return HAL_FAIL;
                prev->next_virt_addr_info_ptr = r;
            }
            hw_cfg_set_arb_lock(cfg);
            // Keeps the node's existing core selection and changes just the affinity to hard.
            hw_cfg_set_core_sel_affinity(cfg, kesu_cfg_field_get_bits(cfg, KESU_CFG_coresel), KESU_CORE_HARD_AFFINITY);
            // A node that ended its own job set may now sit mid-chain, so the mark is cleared
            // everywhere and set once at the end.
            hw_cfg_set_last_node(cfg, 0);
            if (hw_cfg_get_repeat_cnt(cfg) != 0) repeated = true;
            prev = r;
            total++;
        }
    }
    // Reached when every job set was empty, so there is no node to end the chain.
    if (prev == nullptr) return HAL_FAIL;
    prev->next_virt_addr_info_ptr = nullptr;
    // The first set now owns all the nodes: sets of 3, 2 and 4 nodes become one set of 9.
    first->num_jobs = (uint16_t)total;
    first->next = nullptr;
    op->num_job_sets = 1;
    // One repeated node anywhere is enough, but the setting goes on the first node of the chain.
    if (repeated && hw_cfg_set_full_offload(first->virt_addrs->config_ptr) != ::HAL_SUCCESS) return HAL_FAIL;

    kesu_config_virt_addr_info_t *last = prev;
    if (layer->ubuf_sb_session_layer_type == UBUF_SB_SESSION_END_LAYER && hw_cfg_get_repeat_cnt(last->config_ptr) != 0) {
        // The clear node lives in the space the sizing reserved at the ends of
        // the configuration region and of the records (before the op record).
        auto *base = static_cast<uint8_t *>(static_mem);
        // Computed in 64 bits before the sizes are checked. Too small a size would wrap here, and
        // the check below rejects it before a pointer is formed from the offset.
        const uint64_t rec_at = (uint64_t)op_req->static_mem_size - KESU_HAL_OP_RECORD_RESERVE -
                                sizeof(kesu_config_virt_addr_info_t);
        // Configurations start at the base of static memory, so this is the last slot of that
        // region.
        const uint64_t cfg_at = (uint64_t)op_req->cfg_mem_size - KESU_HW_CFG_SIZE;
        KESU_HAL_ENSURE(op_req->cfg_mem_size >= KESU_HW_CFG_SIZE &&
                            op_req->static_mem_size >= (uint64_t)op_req->cfg_mem_size + op_req->coproc_mem_size +
                                                           KESU_HAL_OP_RECORD_RESERVE +
                                                           sizeof(kesu_config_virt_addr_info_t) &&
                            (reinterpret_cast<uintptr_t>(base) + cfg_at) % 64 == 0 &&
                            (reinterpret_cast<uintptr_t>(base) + rec_at) % alignof(kesu_config_virt_addr_info_t) == 0,
                        HAL_FAIL, "Failed to allocate memory for add node");
        auto *cfg = reinterpret_cast<Kesu_HW_Config_V6 *>(base + cfg_at);
        auto *rec = reinterpret_cast<kesu_config_virt_addr_info_t *>(base + rec_at);
        // The reserve must be free: a sizing without it left the op's own nodes there.
        for (kesu_config_virt_addr_info_t *r = first->virt_addrs; r != nullptr; r = r->next_virt_addr_info_ptr) {
            // Two ranges are disjoint when one starts at or after the end of the other; this is
            // tested for the record and for the configuration of each existing node.
            const auto *lo = reinterpret_cast<const uint8_t *>(r), *clo = reinterpret_cast<const uint8_t *>(r->config_ptr);
            const auto *rlo = reinterpret_cast<const uint8_t *>(rec), *cfglo = reinterpret_cast<const uint8_t *>(cfg);
            KESU_HAL_ENSURE((lo >= rlo + sizeof(*rec) || rlo >= lo + sizeof(*r)) &&
                                (clo >= cfglo + KESU_HW_CFG_SIZE || cfglo >= clo + KESU_HW_CFG_SIZE),
                            HAL_FAIL, "Failed to allocate memory for add node");
        }
        uint32_t packet = 0;
        // A packet only when packets were asked for (and so reserved).
        if (op_req->alloc_coproc_mem) {
            // Packets follow the configurations. With 1024 bytes of configurations and two packets
            // of 256 bytes, the last packet starts at 1024 + 512 - 256 = 1280.
            const uint64_t pk_at = (uint64_t)op_req->cfg_mem_size + op_req->coproc_mem_size - kesu_hw_get_coproc_size();
            KESU_HAL_ENSURE(op_req->coproc_mem_size >= kesu_hw_get_coproc_size() &&
                                addr32(base + pk_at, &packet) == HAL_SUCCESS && packet % 32 == 0,
                            HAL_FAIL, "Failed to allocate memory [%u] for coproc packet or memory is not aligned\n",
                            kesu_hw_get_coproc_size());
        }
        // The reserved space is written only after all the placement checks have passed.
        write_clear_node(cfg, last->config_ptr);
        // A packet value of zero means none was requested, so no packet address is set.
        if (packet != 0 && hw_cfg_set_coproc_addr(cfg, packet) != ::HAL_SUCCESS) return HAL_FAIL;
        std::memset(rec, 0, sizeof(*rec));
        rec->config_ptr = cfg;
        rec->coprocWrAddr = packet;
        const uint64_t next = reinterpret_cast<uintptr_t>(cfg);
        if (hw_cfg_set_nextCfg(last->config_ptr, &next, 0) != ::HAL_SUCCESS) return HAL_FAIL;
        hw_cfg_set_arb_lock(last->config_ptr);
        // The clear node was not part of the walk above, so it needs its own lock.
        hw_cfg_set_arb_lock(cfg);
        last->next_virt_addr_info_ptr = rec;
        last = rec;
        // Both the entry and the job set count the clear node; using_sb_clear_node lets other code
        // find it or subtract it again.
        entry->num_jobs++;
        first->num_jobs++;
        entry->using_sb_clear_node = 1;
    }
    if (layer->ubuf_sb_session_layer_type == UBUF_SB_SESSION_END_LAYER) {
        // Here last is either the added clear node or the op's own unrepeated last node, so one
        // call serves both cases.
        const HAL_RESULT r = from_core(hw_cfg_set_ubuf_sb_clear_flag(last->config_ptr, 1));
        if (r != HAL_SUCCESS) return r;
    }
    // Set only now, because the chain's end is not known until the clear node has been added or
    // ruled out.
    hw_cfg_set_last_node(last->config_ptr, 1);
    return HAL_SUCCESS;
}

}  // namespace hal_legacy
