// What both HAL paths share when they hand job sets to the driver: the
// checked 32-bit address, submission, translation, cache maintenance before a
// run, and the run's timing and coprocessor profiling.
#include <cstring>

#include "accmem.h"
#include "kesu_hal_jobs.h"
#include "kesu_hal_log.h"
#include "kesu_hw_cfg_intf.h"
#include "sarn_os.h"

namespace {

// Most job sets one chain may hold; a longer chain (or a cycle) ends the walk.
constexpr uint32_t kMaxChainOps = 65535;

// 19200 ticks make 1000 us. Multiplying first keeps the fraction until the division, which rounds
// down: 192 ticks give 10, 19 give 0.
uint64_t ticks_to_us(uint64_t ticks) { return ticks * 1000u / 19200u; }

// Lowest byte first: the bytes 0x10, 0x02, 0x00 give 0x210, or 528.
uint32_t le24(const uint8_t *p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16); }

}  // namespace

HAL_RESULT kesu_hal_addr32(uint64_t addr, uint32_t *out) {
    return accmem_addr_to_addr32(addr, out) == 0 ? HAL_SUCCESS : HAL_FAIL;
}

// ---- Hand-over to the driver ----------------------------------------------------------

HAL_RESULT offload_hw_jobs(kesu_ptr driver, kesu_hal_job_set_t *job_set, kesu_hal_profile_info *profile,
                           kesu_async_data_t *async_data) {
    KESU_HAL_ENSURE(job_set != nullptr && job_set->virt_addrs != nullptr, HAL_FAIL, "Invalid pointer error");
    kesu_cmd_execute_job_info_t info{};
    info.opCount = job_set->num_jobs;
    // kesu_hal_translate_va_to_pa_jobset stores this head address in the set, so a set that relies
    // on it must be translated before it is submitted.
    info.kesu_config_head_phys_addr = job_set->job_list;
    info.virt_addr_info_head_ptr = job_set->virt_addrs;
    info.job_debug_info_ptr = profile ? &profile->driver_info : nullptr;
    info.next_job_info = nullptr;
    info.job_info_private.job_id = job_set->driver_job_id;
    // Taken from the first node's config alone, on behalf of the whole set.
    info.job_info_private.sequencer_cfg = job_set->virt_addrs->config_ptr->bytes[2];
    // Counted before the driver is called, so a submission that fails is included.
    if (profile) profile->node_cnt += job_set->num_jobs;
    kesu_cmd_execute_t cmd{};
    kesu_sts_t sts;
    // With async_data, success here means only that the driver took the job; the job's own status
    // arrives later in async_data's exec_result.
    if (async_data != nullptr) {
        cmd.async_job_info.async_data_ptr = async_data;
        cmd.async_job_info.job_info = &info;
        sts = kesu_execute_async(driver, &cmd);
    } else {
        cmd.sync_job_info = &info;
        sts = kesu_execute_sync(driver, &cmd);
    }
    KESU_HAL_ENSURE(sts == kesu_sts_success, HAL_FAIL, "driver execute returned error : %d\n", (int)sts);
    return HAL_SUCCESS;
}

HAL_RESULT kesu_hal_translate_va_to_pa_jobset(kesu_ptr driver, kesu_hal_job_set_t *job_set, uint32_t mode) {
    kesu_cmd_translate_config_t cmd{};
    cmd.virt_addr_info_head_ptr = job_set->virt_addrs;
    cmd.num_nodes = job_set->num_jobs;
    cmd.kesu_job_translate_mode = mode;
    const kesu_sts_t sts = kesu_translate_cfgs(driver, &cmd);
    KESU_HAL_ENSURE(sts == kesu_sts_success, HAL_FAIL, "translate cfgs returned error : %u\n", (unsigned)sts);
    job_set->job_list = cmd.kesu_config_head_phys_addr;
    // Other modes leave the job id of an earlier translation in place.
    if (mode == KESU_JOB_TRANSLATE_MODE_DEFAULT) job_set->driver_job_id = cmd.job_id;
    return HAL_SUCCESS;
}

// ---- Cache maintenance ------------------------------------------------------------------

void kesu_hal_cache_flush_profile_start(kesu_hal_profile_info *profile) {
    // reserved0 holds the start tick until the matching end call, so two flush timings on one
    // profile must not overlap.
    if (profile) profile->reserved0 = sarn_sysclock_get_hw_ticks();
}

void kesu_hal_cache_flush_profile_end(kesu_hal_profile_info *profile) {
    // Adds to flush_time, so several flushes within one run sum up.
    if (profile) profile->flush_time += ticks_to_us(sarn_sysclock_get_hw_ticks() - profile->reserved0);
}

HAL_RESULT kesu_hal_perform_cache_op_buf(void *addr, uint32_t size, uint32_t kind) {
    kesu_cmd_cache_op_t op{};
    op.p_next = nullptr;
    op.va = static_cast<uint8_t *>(addr);
    op.size = size;
    op.flags = kind;
    KESU_HAL_ENSURE(kesu_perform_cache_ops(&op) == kesu_sts_success, HAL_FAIL,
                    "Error in cache flush op. Addr %p, size %u, flags %u\n", addr, size, kind);
    return HAL_SUCCESS;
}

// Walks the chain of sets and each set's node records, stopping at the first operation that fails.
// The time spent is recorded either way.
HAL_RESULT kesu_hal_perform_cache_op(kesu_hal_job_set_t *job_set, kesu_hal_profile_info *profile, uint32_t kind) {
    kesu_hal_cache_flush_profile_start(profile);
    HAL_RESULT result = HAL_SUCCESS;
    uint32_t n = 0;
    for (kesu_hal_job_set_t *set = job_set; set != nullptr && result == HAL_SUCCESS && n < kMaxChainOps;
         set = set->next, n++) {
        if (set->job_list_type != 0) continue;
        kesu_config_virt_addr_info_t *rec = set->virt_addrs;
        // Ends at num_jobs or at the end of the record list, whichever comes first.
        for (uint32_t i = 0; i < set->num_jobs && rec != nullptr && result == HAL_SUCCESS;
             i++, rec = rec->next_virt_addr_info_ptr) {
            if (rec->coprocWrAddr != 0) {
                // One packet per run: a repeat count of 3 covers four packets, 0 covers one.
                const uint32_t bytes = kesu_hw_get_coproc_size() * ((uint32_t)rec->config_repeat_cnt + 1);
                void *packet = reinterpret_cast<void *>((uintptr_t)rec->coprocWrAddr);
                // Cleared before the cache operation so that the operation applies to the zeros,
                // and counters of an earlier run are not read as new ones.
                std::memset(packet, 0, bytes);
                result = kesu_hal_perform_cache_op_buf(packet, bytes, kind);
            }
            // The config record is always flushed with KESU_HAL_CACHE_FLUSH; the caller's kind
            // applies to the coprocessor packets only.
            if (result == HAL_SUCCESS && kesu_bits_get(rec->flags, 6, 2) != 0)
                result = kesu_hal_perform_cache_op_buf(rec->config_ptr, KESU_HW_CFG_SIZE, KESU_HAL_CACHE_FLUSH);
        }
    }
    kesu_hal_cache_flush_profile_end(profile);
    return result;
}

// ---- Profiling ------------------------------------------------------------------------

void kesu_hal_process_profile_start(kesu_hal_profile_info *profile) {
    if (profile == nullptr) return;
    // Wipes all sums, so this has to come before any other profiling call of the run.
    std::memset(profile, 0, sizeof(*profile));
    profile->hal_execution_time = sarn_sysclock_get_hw_ticks();
}
void kesu_hal_process_profile_end(kesu_hal_profile_info *profile) {
    // The field holds the start tick until now and microseconds afterwards, so this may run only
    // once per start.
    if (profile) profile->hal_execution_time = ticks_to_us(sarn_sysclock_get_hw_ticks() - profile->hal_execution_time);
}
void kesu_hal_coproc_profile_start(kesu_hal_profile_info *profile) {
    // A start tick of its own, apart from reserved0, so that a flush timing does not disturb this
    // one.
    if (profile) profile->reserved1 = sarn_sysclock_get_hw_ticks();
}
void kesu_hal_coproc_profile_end(kesu_hal_profile_info *profile) {
    if (profile) profile->hal_coproc_time += ticks_to_us(sarn_sysclock_get_hw_ticks() - profile->reserved1);
}
uint32_t coproc_get_job_done_cycles(const uint8_t *packet) { return le24(packet + 2); }
uint32_t coproc_get_dma_rd_wait_cycles(const uint8_t *packet) { return le24(packet + 5); }
// The top two bits of byte 31: 0x40 gives core 1. Values 2 and 3 can occur here and are refused by
// kesu_hal_node_coproc_cycles.
uint32_t coproc_get_core_id(const uint8_t *packet) { return (packet[31] >> 6) & 3u; }

// Sums the counters of all runs of one node into *done and *wait. The core id is read from the
// first packet only, and every run is credited to that core.
HAL_RESULT kesu_hal_node_coproc_cycles(const kesu_config_virt_addr_info_t *node, const char *who, uint32_t *core,
                                       uint32_t *done, uint32_t *wait) {
    const uint32_t addr = node->coprocWrAddr;
    KESU_HAL_ENSURE(addr != 0 && addr % kesu_hw_get_coproc_size() == 0, HAL_FAIL, "%s: Invalid coproc addr 0x[%x]\n",
                    who, addr);
    const auto *packet = reinterpret_cast<const uint8_t *>((uintptr_t)addr);
    *core = coproc_get_core_id(packet);
    // The caller uses the core as an array index with room for cores 0 and 1.
    KESU_HAL_ENSURE(*core <= 1, HAL_FAIL, "%s: failed to get core id [%u]\n", who, *core);
    uint32_t incr = hw_cfg_get_coproc_addr_incr(node->config_ptr);
    // An increment of 0 means the packets are read back to back, one packet size apart.
    if (incr == 0) incr = kesu_hw_get_coproc_size();
    *done = *wait = 0;
    // The bound is inclusive because the repeat count leaves out the first run.
    for (uint32_t r = 0; r <= node->config_repeat_cnt; r++) {
        const uint8_t *p = packet + (uint64_t)r * incr;
        *done += coproc_get_job_done_cycles(p);
        *wait += coproc_get_dma_rd_wait_cycles(p);
    }
    return HAL_SUCCESS;
}

// Both cycle arrays need 20 entries, ten per core: node 3 on core 1 adds to entry 13. Everything
// is added to what the arrays and totals already hold.
HAL_RESULT kesu_hal_op_accum_coproc_data(const kesu_hal_job_set_t *job_set, kesu_job_coproc_profile_info *totals,
                                         kesu_hal_profile_info *profile, uint32_t *done_cycles,
                                         uint32_t *wait_cycles) {
    if (job_set == nullptr || totals == nullptr || done_cycles == nullptr || wait_cycles == nullptr) return HAL_FAIL;
    // An eleventh node on core 0 would land in core 1's entries, and on core 1 past the end.
    if (job_set->num_jobs > 10) return HAL_FAIL;
    kesu_hal_coproc_profile_start(profile);
    HAL_RESULT result = HAL_SUCCESS;
    const kesu_config_virt_addr_info_t *node = job_set->virt_addrs;
    for (uint32_t i = 0; i < job_set->num_jobs && node != nullptr; i++, node = node->next_virt_addr_info_ptr) {
        // A node without a packet still uses up its index, so entries keep matching node
        // positions.
        if (node->coprocWrAddr == 0) continue;
        uint32_t core = 0, done = 0, wait = 0;
        if (kesu_hal_node_coproc_cycles(node, "kesu_hal_accum_coproc_data", &core, &done, &wait) != HAL_SUCCESS) {
            // What earlier nodes added stays in the totals, and the coprocessor timing below is
            // still closed.
            result = HAL_FAIL;
            break;
        }
        // Counts runs, not nodes: a node with a repeat count of 3 adds 4.
        totals->node_count[core] += (uint32_t)node->config_repeat_cnt + 1;
        totals->total_node_done_cycle[core] += done;
        totals->total_dma_rd_wait_cycle[core] += wait;
        done_cycles[core * 10 + i] += done;
        wait_cycles[core * 10 + i] += wait;
    }
    kesu_hal_coproc_profile_end(profile);
    return result;
}
