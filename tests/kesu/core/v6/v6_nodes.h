// Node chains built in memory for the utility tests: configurations written
// through the accessors, per-node records, job sets and an op entry.
#pragma once

#include <deque>
#include <vector>

#include "v6_fixture.h"
#include "kesu_hal_legacy_utils.h"
#include "kesu_hw_cfg_rules.h"

namespace hal_legacy::v6_test {

// An 8-bit matrix or element-wise node of N rows, K columns, M weight rows.
inline void matrix_node(Kesu_HW_Config_V6 *c, uint32_t type, uint32_t N, uint32_t K, uint32_t M,
                        uint8_t code = EIGHT_BITS) {
    kesu_hw_cfg_init(c, 1);
    hw_cfg_set_op_type(c, type);
    hw_cfg_set_matrix_dims(c, N, K, M);
    const Data_BitWidth_Type bw{code, code, code, 1, 1, 1, 0};
    set_cfg_bw_param(c, &bw);
}

// A chain of nodes with their records, cut into job sets of the given sizes.
struct Chain {
    LowMem cfg_mem;
    std::deque<kesu_config_virt_addr_info_t> recs;
    std::deque<kesu_hal_job_set_t> sets;
    std::deque<kesu_hal_client_op_list_legacy> entries;
    kesu_hal_cfg op{};
    explicit Chain(uint32_t nodes) : cfg_mem(nodes * 128u + 128u) {}
    Kesu_HW_Config_V6 *cfg(uint32_t i) { return reinterpret_cast<Kesu_HW_Config_V6 *>(cfg_mem.p + 128u * i); }
    kesu_config_virt_addr_info_t &rec(uint32_t i) { return recs[i]; }
    // Builds records for configurations 0.. and cuts them into job sets.
    void cut(const std::vector<uint16_t> &set_sizes) {
        uint32_t node = 0;
        for (uint16_t n : set_sizes) {
            kesu_hal_job_set_t s{};
            s.num_jobs = n;
            for (uint32_t i = 0; i < n; i++, node++) {
                kesu_config_virt_addr_info_t r{};
                r.config_ptr = cfg(node);
                recs.push_back(r);
                if (i > 0) recs[node - 1].next_virt_addr_info_ptr = &recs[node];
            }
            s.virt_addrs = &recs[node - n];
            sets.push_back(s);
        }
        for (size_t i = 0; i + 1 < sets.size(); i++) sets[i].next = &sets[i + 1];
        op.job_set = &sets[0];
        op.num_job_sets = (uint16_t)sets.size();
    }
    // One op entry per count, in order.
    void entries_of(const std::vector<uint16_t> &counts, uint8_t type = KESU_HAL_ADD_SUPER) {
        for (uint16_t n : counts) {
            kesu_hal_client_op_list_legacy e{};
            e.layer_type = type;
            e.num_jobs = n;
            entries.push_back(e);
        }
        for (size_t i = 0; i + 1 < entries.size(); i++) entries[i].next = &entries[i + 1];
        op.op_list = &entries[0];
    }
};

}  // namespace hal_legacy::v6_test
