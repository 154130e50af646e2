// Bytes an op of the offline path moves per memory type, for the bandwidth
// vote of its client.
//
// Every node is counted by the common byte counter (kesu_hal_get_bw_mem_types,
// kesu_hal_jobs.h); the memory type of each buffer is the one last bound to
// the op.
#pragma once

#include <cstdint>

#include "kesu_hal_jobs.h"
#include "kesu_hal_process.h"

// Adds one node's bytes to BW under the op's memory types. `loopback_en` is
// the node's loopback bit: a looped-back node with its output write disabled
// moves no output bytes.
HAL_RESULT kesu_hal_get_bw(const kesu_config_virt_addr_info_t *p_virt_addrs, const kesu_hal_client_op_list *op_list,
                           uint64_t BW[TOTAL_MEM_TYPES], uint8_t loopback_en);
// Clears BW and adds the bytes of every hardware node of one op of the
// offline-compiled path (software job sets are skipped). 0 for an op without
// jobs, HAL_FAIL when a per-node record or configuration is missing.
HAL_RESULT kesu_hal_op_calc_bw(const kesu_hal_client_op_list *halh, uint64_t BW[TOTAL_MEM_TYPES]);
